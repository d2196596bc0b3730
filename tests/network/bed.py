"""The network test bed: a file server and two nodes, all on this machine.

  * The server: a network namespace with a bridge (10.99.0.1), in which a
    Samba server shares one directory over SMB and nfs-ganesha exports
    another over NFSv4, each from a configuration written here.
  * The nodes: qemu guests (software emulation, so any machine that runs
    qemu will do) booting the kernel and initramfs make-guest.sh builds, a
    tap each on the bridge. A node sees this machine's userland read-only
    over 9p, so it runs the very programs under test, and answers the
    agent's requests (agent.py) on a TCP port: it is booted once and then
    serves every case.

Everything runs inside the namespace: Bed.enter() starts this process
again there, and the namespace is removed when it ends. Root only.
"""
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = "10.99.0.1"
NODES = {"A": "10.99.0.11", "B": "10.99.0.12"}
PORT = 7000
NETNS_VAR = "TWOKLEN_BED_NETNS"
BOOT_TIMEOUT = 180


def missing_tools():
    """What this machine lacks to run the bed, or None."""
    if os.geteuid() != 0:
        return "the bed needs root (network namespace, taps, file servers)"
    for tool in ("ip", "qemu-system-x86_64", "smbd", "ganesha.nfsd", "busybox", "apt-get"):
        if shutil.which(tool) is None:
            return tool + " is not installed (scripts/install-test-deps.sh installs it)"
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun is missing: no taps for the nodes"
    return None


def own_group_dying_with_us():
    """Run in a server's or node's process before it starts: a process group
    of its own (smbd signals its whole group as it ends), killed when the
    suite's process ends however it ends."""
    os.setsid()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True)


def enter(argv):
    """Runs argv in a fresh network namespace with the bridge and the taps
    the nodes use, and returns its exit status; the namespace is gone after."""
    name = "twoklen-bed-%d" % os.getpid()
    sh("ip", "netns", "add", name)
    try:
        ns = ["ip", "netns", "exec", name]
        sh(*ns, "ip", "link", "set", "lo", "up")
        sh(*ns, "ip", "link", "add", "br0", "type", "bridge")
        sh(*ns, "ip", "addr", "add", SERVER + "/24", "dev", "br0")
        sh(*ns, "ip", "link", "set", "br0", "up")
        for node in NODES:
            tap = "tap" + node
            sh(*ns, "ip", "tuntap", "add", tap, "mode", "tap")
            sh(*ns, "ip", "link", "set", tap, "master", "br0")
            sh(*ns, "ip", "link", "set", tap, "up")
        env = dict(os.environ, **{NETNS_VAR: name})
        return subprocess.run(ns + argv, env=env).returncode
    finally:
        sh("ip", "netns", "delete", name, check=False)


SMB_CONF = """[global]
  server role = standalone server
  map to guest = Bad User
  guest account = root
  interfaces = {server}/24
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  load printers = no
  disable spoolss = yes
  printcap name = /dev/null
  private dir = {d}/private
  lock directory = {d}/lock
  state directory = {d}/state
  cache directory = {d}/cache
  pid directory = {d}/run
  ncalrpc dir = {d}/ncalrpc
  log file = {d}/smbd.log
  log level = 1
  server min protocol = NT1
  unix extensions = yes
[agenda]
  path = {share}
  read only = no
  guest ok = yes
  force user = root
  create mask = 0644
"""

GANESHA_CONF = """NFS_CORE_PARAM {{
  Protocols = 4;
  NFS_Port = 2049;
  Bind_addr = {server};
  Enable_NLM = false;
  Enable_RQUOTA = false;
}}
NFSv4 {{
  Graceless = true;
  Lease_Lifetime = 10;
  RecoveryBackend = fs;
  RecoveryRoot = {d}/recovery;
  Minor_Versions = 1, 2;
}}
EXPORT {{
  Export_Id = 1;
  Path = {share};
  Pseudo = /agenda;
  Access_Type = RW;
  Squash = No_Root_Squash;
  SecType = sys;
  Protocols = 4;
  Transports = TCP;
  FSAL {{ Name = VFS; }}
}}
LOG {{ Default_Log_Level = WARN; }}
"""


class Node:
    """One node, driven through its agent."""

    def __init__(self, name, address):
        self.name, self.address = name, address
        self.sock = None
        self.stream = None

    def connect(self, deadline):
        while True:
            try:
                self.sock = socket.create_connection((self.address, PORT), timeout=5)
                self.sock.settimeout(None)
                self.stream = self.sock.makefile("rwb")
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    def ask(self, request):
        self.stream.write(json.dumps(request).encode() + b"\n")
        self.stream.flush()
        reply = json.loads(self.stream.readline())
        if "error" in reply:
            raise RuntimeError("node %s: %s" % (self.name, reply["error"]))
        return reply

    def run(self, argv, cwd=None, env=None, timeout=120):
        """Runs argv on the node: (status, stdout, stderr)."""
        r = self.ask({"op": "run", "argv": argv, "cwd": cwd, "env": env or {}, "timeout": timeout})
        return r["rc"], r["out"], r["err"]

    def sh(self, script, cwd=None, env=None, timeout=120):
        return self.run(["/bin/sh", "-c", script], cwd=cwd, env=env, timeout=timeout)

    def spawn(self, argv, cwd=None, env=None):
        return self.ask({"op": "spawn", "argv": argv, "cwd": cwd, "env": env or {}})["id"]

    def wait(self, pid, timeout=120):
        r = self.ask({"op": "wait", "id": pid, "timeout": timeout})
        return r["rc"], r["out"], r["err"]

    def signal(self, pid, name):
        self.ask({"op": "signal", "id": pid, "signal": name})


class Bed:
    """The server and the nodes, up from start() to stop()."""

    def __init__(self, guest_dir):
        self.guest_dir = guest_dir
        self.dir = tempfile.mkdtemp(prefix="twoklen-bed-")
        self.smb_share = os.path.join(self.dir, "smb")
        self.nfs_share = os.path.join(self.dir, "nfs")
        self.procs = []
        self.files = []
        self.nodes = {}

    def log(self, name):
        return os.path.join(self.dir, name)

    def output(self, name):
        """A log file a server or a node writes to."""
        f = open(self.log(name), "w")
        self.files.append(f)
        return f

    def start(self):
        for d in ("smb", "nfs", "private", "lock", "state", "cache", "run", "ncalrpc", "recovery"):
            os.makedirs(os.path.join(self.dir, d))
        os.chmod(self.smb_share, 0o777)
        os.chmod(self.nfs_share, 0o777)
        # The nodes boot while the servers start.
        for name, address in NODES.items():
            self.procs.append(self.boot(name, address))
        with open(self.log("smb.conf"), "w") as f:
            f.write(SMB_CONF.format(server=SERVER, d=self.dir, share=self.smb_share))
        self.procs.append(subprocess.Popen(
            ["smbd", "--foreground", "--no-process-group", "--configfile=" + self.log("smb.conf")],
            stdout=self.output("smbd.out"), stderr=subprocess.STDOUT, preexec_fn=own_group_dying_with_us))
        with open(self.log("ganesha.conf"), "w") as f:
            f.write(GANESHA_CONF.format(server=SERVER, d=self.dir, share=self.nfs_share))
        self.procs.append(subprocess.Popen(
            ["ganesha.nfsd", "-F", "-f", self.log("ganesha.conf"), "-L", self.log("ganesha.log"),
             "-p", self.log("ganesha.pid")],
            stdout=self.output("ganesha.out"), stderr=subprocess.STDOUT, preexec_fn=own_group_dying_with_us))
        deadline = time.monotonic() + BOOT_TIMEOUT
        for name, address in NODES.items():
            node = Node(name, address)
            try:
                node.connect(deadline)
            except OSError:
                raise RuntimeError("node %s did not come up; its console: %s" %
                                   (name, self.tail("node%s.console" % name)))
            self.nodes[name] = node
        for port in (445, 2049):
            wait_for_port(SERVER, port, deadline)

    def tail(self, name, lines=30):
        try:
            with open(self.log(name), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return "(none)"

    def boot(self, name, address):
        mac = "52:54:00:99:00:%02x" % int(address.rsplit(".", 1)[1])
        # Each node a client of its own to the NFS server, as machines of
        # their own names are: nodes alike would share their locks' state.
        append = ("console=ttyS0 quiet panic=-1 bed.ip=%s bed.port=%d bed.agent=%s bed.name=node%s "
                  "nfs.nfs4_unique_id=twoklen-node%s" %
                  (address, PORT, os.path.join(HERE, "agent.py"), name, name))
        return subprocess.Popen(
            ["qemu-system-x86_64", "-accel", "tcg,thread=multi", "-smp", "2", "-m", "768",
             "-display", "none", "-monitor", "none", "-no-reboot",
             "-serial", "file:" + self.log("node%s.console" % name),
             "-kernel", os.path.join(self.guest_dir, "vmlinuz"),
             "-initrd", os.path.join(self.guest_dir, "initrd.img"), "-append", append,
             "-netdev", "tap,id=net0,ifname=tap%s,script=no,downscript=no" % name,
             "-device", "virtio-net-pci,netdev=net0,mac=" + mac,
             "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on"],
            stdin=subprocess.DEVNULL, stdout=self.output("node%s.qemu" % name),
            stderr=subprocess.STDOUT, preexec_fn=own_group_dying_with_us)

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for f in self.files:
            f.close()
        if os.environ.get("TWOKLEN_BED_KEEP"):
            print("bed: kept", self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def wait_for_port(host, port, deadline):
    while True:
        try:
            socket.create_connection((host, port), timeout=2).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError("nothing answers on %s:%d" % (host, port))
            time.sleep(0.3)
