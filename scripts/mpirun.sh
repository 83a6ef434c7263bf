#!/usr/bin/env bash
# Starts an MPI job with the settings this project relies on: oversubscription
# (tests start more processes than some machines have cores) and, only when
# running as root, Open MPI's permission to do so.
if [ "$(id -u)" = 0 ]; then
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi
exec mpirun --oversubscribe --bind-to none "$@"
