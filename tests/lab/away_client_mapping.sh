#!/usr/bin/env bash
# A laptop away from home reaches the NAS of its home LAN with tessaro-away,
# the base station's port mapped on the home router (UPnP): ssh, curl
# through the SOCKS proxy, a UDP tunnel, status, consoles and wake-up, and
# scp of 64 MiB across a change of the laptop's address. With AWAY_MEASURE
# set it also measures scp and round trips against a direct routed path.
# Topology and body: away_client.bash.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
. "$(dirname "${BASH_SOURCE[0]}")/away_client.bash"
lab_init away_client_mapping
away_client_world mapping
away_client_body mapping
away_client_scp_across_move
if [ -n "${AWAY_MEASURE:-}" ]; then away_client_measure; fi
away_client_stop
