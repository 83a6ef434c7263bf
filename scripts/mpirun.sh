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
exec mpirun --oversubscribe --bind-to none "$@"
