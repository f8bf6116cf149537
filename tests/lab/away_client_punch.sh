#!/usr/bin/env bash
# The same laptop with only the signaling path: no endpoint of the link
# answers (no mapping, the home router drops what it did not ask for), so
# tessaro-away reads the sealed advertisement, learns its outside address
# through STUN, knocks, and the relay's punches open the way. An scp goes on
# across a change of the laptop's address (the client knocks again from its
# new path), then the base station restarts and the client finds it again. Topology and body:
# away_client.bash.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
. "$(dirname "${BASH_SOURCE[0]}")/away_client.bash"
lab_init away_client_punch
SCP_MIB=16
away_client_world punched
away_client_body punched
away_client_scp_across_move
away_client_restart
if [ -n "${AWAY_MEASURE:-}" ]; then away_client_first_byte_runs "$AWAY_MEASURE"; fi
away_client_stop
