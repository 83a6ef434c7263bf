#!/usr/bin/env bash
# Starts an MPI job with the settings this project relies on: oversubscription
# (tests start more processes than some machines have cores) and, only when
# running as root, Open MPI's permission to do so.
if [ "$(id -u)" = 0 ]; then
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi
# On one machine the ob1 messaging layer starts in half the time of the
# default UCX probe; a setting of the caller's own wins.
export OMPI_MCA_pml=${OMPI_MCA_pml:-ob1}
# The launcher and every rank would read each PCI device's configuration
# for hwloc's I/O topology, which nothing here uses (ranks meet in shared
# memory or not at all): about 0.09 s of an 8-process start, 0.02 s of
# a one-process one. A setting of the caller's own wins.
export HWLOC_COMPONENTS=${HWLOC_COMPONENTS:--linuxio,-pci}
exec mpirun --oversubscribe --bind-to none "$@"
