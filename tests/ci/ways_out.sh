# The ways out of the test scripts of tests/ci, which source this file.
# shellcheck shell=bash

# Runs the function named $1 on every way out of the test: its end, INT, TERM or HUP, and a write
# to an output that nobody reads any more (ctest's, once it has ended; bash's own notice of a job
# that a signal ended counts), which would otherwise end the test before its way out. The function
# runs with those signals ignored, and an error does not cut it short.
on_every_way_out() {
  # shellcheck disable=SC2064 # the function's name is expanded now
  trap "trap '' INT TERM HUP PIPE; set +e; $1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  trap 'exit 141' PIPE
}
