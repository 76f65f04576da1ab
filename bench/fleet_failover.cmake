# Leader failover of three qova controllers beside three etcd members:
# run bench/fleet_failover.sh (report only; needs the fleet_harness_config
# target and Debian's etcd-server).
