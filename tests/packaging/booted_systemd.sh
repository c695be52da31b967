# A real systemd, booted as PID 1 of namespaces of its own (PID, mount, UTS,
# IPC, network, cgroup and time) in a throwaway root: an overlay of the host's
# root file system whose changes go to a tmpfs. It sees the host's files as
# they are, but what it writes, mounts or starts stays inside: its network
# has only its own loopback interface, and it manages only a cgroup made for
# it. Sourced by service_test.sh.
#
#   boot_skip_reason          prints why no boot is possible here (nothing if it is)
#   boot_systemd DIR [AGE]    boots it; DIR is an empty folder for the mounts, AGE the
#                             seconds since boot that its monotonic and boot-time
#                             clocks read at the start (a time namespace)
#   in_boot COMMAND...        runs a command inside, in every namespace of it
#   boot_end                  ends it and removes its cgroups (a trap should call it)
#
# Whatever happens to the caller, nothing outlives it: the booted PID 1 dies
# with the process that made its namespaces, which dies with the caller
# (parent-death signals), and mounts live only in its mount namespace.

boot_cgroup=""     # the cgroup (v2) made for the boot and the commands sent in
boot_pid=""        # the booted systemd, as the host numbers it
boot_unshare=""    # the process that made the namespaces
boot_log=""        # what the namespaces' set-up and systemd print

# The first cgroup2 mount: /sys/fs/cgroup on a unified host, /sys/fs/cgroup/unified on a hybrid one.
boot_cgroup_root() {
  findmnt -n -t cgroup2 -o TARGET | head -n1
}

boot_skip_reason() {
  ((EUID == 0)) || { echo "needs root (namespaces, mounts, cgroups)"; return; }
  [[ -x /lib/systemd/systemd ]] || { echo "no /lib/systemd/systemd"; return; }
  local root
  root="$(boot_cgroup_root)"
  [[ -n "$root" && -w "$root" ]] || { echo "no writable cgroup2 hierarchy"; return; }
  unshare --fork --pid --mount --uts --ipc --net --cgroup --time --propagation private true 2>/dev/null ||
    echo "cannot make PID, mount, UTS, IPC, network, cgroup and time namespaces"
}

# The script that the namespaces' first process runs: the throwaway root, the
# API file systems a container is given, then systemd in its place.
boot_init_script() {
  cat <<'EOF'
set -eu
base="$1"
mount -t tmpfs -o mode=0755 webproxy-boot "$base"
mkdir "$base/upper" "$base/work" "$base/root"
r="$base/root"
mount -t overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" overlay "$r"
mount -t proc proc "$r/proc"
mount --bind "$r/proc/sys" "$r/proc/sys"
mount -o remount,bind,ro "$r/proc/sys"
mount -t sysfs -o ro sysfs "$r/sys"
mount -t cgroup2 cgroup2 "$r/sys/fs/cgroup"
mount -t tmpfs -o mode=0755,nosuid tmpfs "$r/dev"
for node in null zero full random urandom tty; do
  touch "$r/dev/$node"
  mount --bind "/dev/$node" "$r/dev/$node"
done
mkdir "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
ln -s /proc/self/fd "$r/dev/fd"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/dev/shm"
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$r/run"

# Boot to a target of its own: the system's basics, the journal and the
# manager, without the host's services, timers or logins, and without the
# units that would touch the kernel that the host shares (modules, binary
# formats, debug file systems).
units="$r/etc/systemd/system"
cat >"$units/webproxy-test.target" <<'UNIT'
[Unit]
Description=The webproxy service test
Requires=sysinit.target sockets.target
After=sysinit.target sockets.target
AllowIsolate=yes
UNIT
for unit in console-getty.service systemd-pstore.service systemd-timesyncd.service systemd-modules-load.service \
  systemd-binfmt.service proc-sys-fs-binfmt_misc.automount kmod-static-nodes.service systemd-random-seed.service \
  sys-kernel-debug.mount sys-kernel-tracing.mount sys-kernel-config.mount sys-fs-fuse-connections.mount \
  dev-hugepages.mount; do
  ln -sf /dev/null "$units/$unit"
done
# No generators: nothing here needs units made from the host's fstab,
# init scripts or databases, and each daemon-reload would run them again.
mkdir -p "$r/etc/systemd/system-generators"
for generator in "$r"/usr/lib/systemd/system-generators/*; do
  ln -sf /dev/null "$r/etc/systemd/system-generators/${generator##*/}"
done

cd "$r"
mkdir .host
pivot_root . .host
umount -l /.host
rmdir /.host
exec env -i container=webproxy-test /lib/systemd/systemd --unit=webproxy-test.target
EOF
}

boot_systemd() {
  local dir="$1" age="${2:-}"
  local root
  root="$(boot_cgroup_root)"
  # Cgroups that a boot left when its caller was killed: empty, their maker gone.
  local stale
  for stale in "$root"/webproxy-boot.*; do
    [[ -d "$stale" ]] && ! kill -0 "${stale##*.}" 2>/dev/null && grep -q '^populated 0' "$stale/cgroup.events" &&
      find "$stale" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  boot_cgroup="$root/webproxy-boot.$$"
  mkdir "$boot_cgroup" "$boot_cgroup/system" "$boot_cgroup/commands"
  boot_log="$dir.log"
  local clock=()
  if [[ -n "$age" ]]; then
    local uptime offset
    uptime="$(cut -d. -f1 /proc/uptime)"
    offset=$((age - uptime))
    clock=(--time --monotonic="$offset" --boottime="$offset")
  fi
  (
    echo "$BASHPID" >"$boot_cgroup/system/cgroup.procs"
    exec setpriv --pdeathsig KILL -- unshare --fork --pid --mount --uts --ipc --net --cgroup "${clock[@]}" \
      --propagation private --kill-child=SIGKILL -- sh -c "$(boot_init_script)" boot-init "$dir"
  ) >"$boot_log" 2>&1 </dev/null &
  boot_unshare=$!
  # The namespaces' first process, numbered by the host: the child of the
  # unshare that is PID 1 of the new PID namespace (unshare may fork helpers).
  local deadline=$((SECONDS + 30)) child
  boot_pid=""
  while [[ -z "$boot_pid" ]]; do
    for child in $(pgrep -P "$boot_unshare"); do
      [[ "$(awk '/^NSpid:/ {print $NF}' "/proc/$child/status" 2>/dev/null)" == 1 ]] && boot_pid="$child"
    done
    [[ -n "$boot_pid" ]] && break
    ((SECONDS < deadline)) && kill -0 "$boot_unshare" 2>/dev/null || { echo "no boot: $(cat "$boot_log")" >&2; return 1; }
    sleep 0.05
  done
  # Booted once the manager listens and has started everything it was asked to.
  until in_boot test -S /run/systemd/private 2>/dev/null; do
    ((SECONDS < deadline)) && kill -0 "$boot_pid" 2>/dev/null || { echo "no manager: $(cat "$boot_log")" >&2; return 1; }
    sleep 0.05
  done
  local state
  state="$(in_boot timeout 60 systemctl is-system-running --wait 2>&1)" || true
  if [[ "$state" != running ]]; then
    echo "the booted systemd is '$state':" >&2
    in_boot systemctl --failed --no-legend >&2 || true
    cat "$boot_log" >&2
    return 1
  fi
}

# Commands sent in stay in the boot's cgroup (so that boot_end ends them too)
# but outside the tree its systemd manages.
in_boot() {
  (
    echo "$BASHPID" >"$boot_cgroup/commands/cgroup.procs"
    exec nsenter --target "$boot_pid" --all --root --wd -- "$@"
  )
}

# Every process of the boot's cgroup killed, then its cgroups removed; the
# mounts go with the last process of the mount namespace.
boot_end() {
  [[ -n "$boot_cgroup" && -d "$boot_cgroup" ]] || return 0
  if [[ -e "$boot_cgroup/cgroup.kill" ]]; then
    echo 1 >"$boot_cgroup/cgroup.kill"
  else
    local pid
    for pid in $(find "$boot_cgroup" -name cgroup.procs -exec cat {} +); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  [[ -z "$boot_unshare" ]] || wait "$boot_unshare" 2>/dev/null || true
  local deadline=$((SECONDS + 10))
  while grep -q '^populated 1' "$boot_cgroup/cgroup.events" && ((SECONDS < deadline)); do sleep 0.05; done
  find "$boot_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  [[ ! -d "$boot_cgroup" ]] || echo "could not remove the cgroup $boot_cgroup" >&2
  boot_cgroup=""
}
