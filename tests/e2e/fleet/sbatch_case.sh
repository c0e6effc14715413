# The whole-cluster job of the examples on a real Slurm cluster of three
# nodes (cluster.sh), node n2 with an uncompress that corrupts its output
# when bound to processor BAD.
#
# usage: sbatch_case.sh SCRIPT BAD
# Writes KEY=VALUE facts to $OUT/facts and the nodes' files to $OUT/jobs.
set -u
script=$1 bad=$2
source "$SRC/tests/e2e/fleet/cluster.sh"

cat > /run/cl/n2.setup <<EOF
#!/bin/bash
stub_tool /usr/bin/uncompress 'cpus=\$(awk "/^Cpus_allowed_list/ {print \\\$2}" /proc/self/status)
[ "\$cpus" = $bad ] || exec /mnt/.stubs/uncompress.real "\$@"
exec /mnt/.stubs/uncompress.real "\$@" | tr a b'
EOF
chmod 755 /run/cl/n2.setup

cluster_start 3 /bin/true
mkdir -p /run/cl/jobs
cd /run/cl/jobs || exit 70
ZARVEL_DURATION=1 sbatch --wait --quiet --nodes=3 "$script" --cpus "0,$bad" -- -o count=2,size=16 \
    > /run/cl/sbatch.out 2>&1
fact job.rc $?
fact job.files "$(ls | sed 's/[0-9][0-9]*/J/' | sort | paste -s -d' ' -)"
for i in 1 2 3; do
    fact "rc.n$i" "$(python3 - "zarvel-"*"-n$i.json" <<'EOF'
import json, sys
objs = [json.loads(line) for line in open(sys.argv[1])]
summary = [o for o in objs if o.get("kind") == "summary"]
print(summary[-1].get("exit") if summary else "none")
EOF
)"
done
cluster_stop
cp -r /run/cl/jobs "$OUT/jobs"
fact_leftovers
