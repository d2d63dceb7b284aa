"""The emulated board: Debian 12's armhf kernel under qemu-system-arm, or its
arm64 kernel under qemu-system-aarch64, booted with an initramfs of busybox,
the programs under test and the C library they load, its line UART wired to
a simulated slave's pseudo-terminal. Boards with a USB host also get QEMU's
model of an FTDI USB serial adapter (usb-serial), bound by the kernel's own
ftdi_sio, its end wired to another slave's terminal; QEMU's monitor (QMP)
unplugs and plugs it back in when the guest asks.

Debian's packages come through scripts/dev/fetch-debs.sh and are unpacked once
into the cache (${XDG_CACHE_HOME:-~/.cache}/rtu-register-tools/board); the
initramfs is built anew for every boot from there and from the build tree.
"""

import fcntl
import json
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "roots"))
import debian_releases  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FETCH_DEBS = os.path.join(HERE, "..", "..", "scripts", "dev", "fetch-debs.sh")

SUITE = debian_releases.OWN
CACHE = os.path.join(subprocess.run([os.path.join(HERE, "..", "..", "scripts", "dev", "cache-dir.sh")],
                                    check=True, capture_output=True, text=True).stdout.strip(),
                     "board")
# Raised whenever what is unpacked into the cache changes. Each layout has a
# folder of its own, so that clones of different versions sharing the cache
# do not unpack over each other's files while they boot from them.
CACHE_LAYOUT = "2"


@dataclass
class Machine:
    name: str
    qemu: list
    dtb: str
    console: str
    line: str
    results: str
    strict_line: str
    overlay: str = None
    # What the host's terminal shows for a guest speed; None: the UART model
    # does not pass the speed on.
    host_speed: dict = None
    arch: str = "armhf"
    # QEMU's options that attach a chardev (console, line, results, strict)
    # to a UART other than the machine's serial ports, which -serial fills in
    # that order.
    uarts: dict = field(default_factory=dict)
    # The USB adapter's host controller (QEMU's options; empty where the
    # machine has its own), and the modules that drive it and the adapter,
    # as modprobe names them; no modules: no adapter.
    usb_host: list = field(default_factory=list)
    usb_modules: list = field(default_factory=list)


# Debian's name for the architecture: its kernel package, QEMU and where the
# C library's files are in the unpacked packages.
ARCHES = {
    "armhf": ("linux-image-armmp", "qemu-system-arm", "arm-linux-gnueabihf"),
    "arm64": ("linux-image-arm64", "qemu-system-aarch64", "aarch64-linux-gnu"),
}


MACHINES = {
    # The board's PL041 sound device needs an audio backend: QEMU 10 finds no
    # default one and stops. Given as a property of the device, the silent
    # backend is taken by QEMU 7.2 as well, which has no such property on
    # the machine and wants a model with -audio.
    "vexpress-a9": Machine(
        name="vexpress-a9", qemu=["-M", "vexpress-a9", "-m", "256", "-audiodev", "none,id=silent",
                                  "-global", "pl041.audiodev=silent"],
        dtb="vexpress-v2p-ca9.dtb",
        console="ttyAMA0", line="ttyAMA1", results="ttyAMA2", strict_line="ttyAMA3"),
    # The 16550 model divides its own baud base (115200) by the divisor the
    # driver computed from the device tree's 24 MHz clock.
    "orangepi-pc": Machine(
        name="orangepi-pc", qemu=["-M", "orangepi-pc", "-m", "1024"],
        dtb="sun8i-h3-orangepi-pc.dtb", overlay="orangepi-pc-uarts.dtso",
        console="ttyS0", line="ttyS1", results="ttyS2", strict_line="ttyS3",
        host_speed={9600: 1200, 115200: 9600, 460800: 38400},
        # The H3's own OHCI controllers, behind its USB PHYs.
        usb_modules=["phy-sun4i-usb", "ohci-platform", "ftdi_sio"]),
    # QEMU 7.2's virt machine has one PL011 (the line); the others are 16550s
    # on PCI, whose clock QEMU and the driver agree on, at most 115200.
    "virt": Machine(
        name="virt", qemu=["-M", "virt", "-cpu", "cortex-a53", "-m", "512"], dtb=None,
        console="ttyS0", line="ttyAMA0", results="ttyS1", strict_line="ttyS2", arch="arm64",
        uarts={c: ["-device", f"pci-serial,chardev={c}"] for c in ("console", "results", "strict")},
        usb_host=["-device", "qemu-xhci"], usb_modules=["xhci-pci", "ftdi_sio"]),
}


def library_dirs(arch):
    triplet = ARCHES[arch][2]
    return (f"lib/{triplet}", f"usr/lib/{triplet}", "lib", "usr/lib")


def _deb_fields(deb, name):
    out = subprocess.run(["dpkg-deb", "-f", deb, name], check=True,
                         capture_output=True, text=True).stdout
    return out.strip()


def _fetch(arch, dest, *packages):
    subprocess.run(["sh", FETCH_DEBS, SUITE, arch, dest, *packages], check=True,
                   stdout=subprocess.DEVNULL)


def _only_deb(folder, package):
    debs = [f for f in os.listdir(folder) if f.startswith(package + "_") and f.endswith(".deb")]
    if len(debs) != 1:
        raise RuntimeError(f"expected one {package} package in {folder}, found {debs}")
    return os.path.join(folder, debs[0])


def _unpack(deb, root, *members):
    """Unpacks the members (shell patterns) of a package's files, or all."""
    tar = ["tar", "-x", "-C", root, "--wildcards", *members] if members else ["tar", "-x", "-C", root]
    fsys = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    subprocess.run(tar, stdin=fsys.stdout, check=True)
    fsys.stdout.close()
    if fsys.wait() != 0:
        raise RuntimeError(f"dpkg-deb failed on {deb}")


def board_files(arch):
    """The unpacked packages of an architecture: a folder with vmlinuz,
    dtbs/, the kernel's USB and PHY modules in modules/, and the root of
    busybox-static and libc6. Fetched and unpacked on first use; concurrent
    tests wait for each other."""
    os.makedirs(CACHE, exist_ok=True)
    root = os.path.join(CACHE, f"{SUITE}-{arch}-{CACHE_LAYOUT}")
    stamp = os.path.join(root, "unpacked")
    with open(os.path.join(CACHE, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not _unpacked(stamp):
            _fetch_and_unpack(arch, root, stamp)
        return root


def _unpacked(stamp):
    try:
        with open(stamp) as f:
            return f.readline().strip() == CACHE_LAYOUT
    except FileNotFoundError:
        return False


def _fetch_and_unpack(arch, root, stamp):
    shutil.rmtree(root, ignore_errors=True)
    debs = os.path.join(CACHE, f"debs-{arch}")
    shutil.rmtree(debs, ignore_errors=True)
    os.makedirs(debs)
    kernel = _fetch_packages(arch, debs)
    tree = os.path.join(root, "tree")
    _unpack_kernel(arch, _only_deb(debs, kernel), kernel, root, tree)
    os.makedirs(tree)
    for package in ("busybox-static", "libc6"):
        _unpack(_only_deb(debs, package), tree)
    with open(stamp, "w") as f:
        f.write(CACHE_LAYOUT + "\n" + "\n".join(sorted(os.listdir(debs))) + "\n")
    # Only the unpacked files are used from here on.
    shutil.rmtree(debs)


def _fetch_packages(arch, debs):
    """Fetches the kernel, busybox-static and libc6; returns the kernel's
    package name."""
    image = ARCHES[arch][0]
    # The metapackage names the current kernel package.
    _fetch(arch, debs, image)
    kernel = _deb_fields(_only_deb(debs, image), "Depends").split()[0]
    _fetch(arch, debs, kernel, "busybox-static", "libc6")
    return kernel


def _unpack_kernel(arch, kernel_deb, kernel, root, tree):
    """vmlinuz, the device trees of the architecture's machines and the
    kernel's modules, unpacked by way of `tree` into root."""
    machines = [m for m in MACHINES.values() if m.arch == arch and m.dtb]
    version = kernel.removeprefix("linux-image-")
    os.makedirs(tree)
    _unpack(kernel_deb, tree, "./boot/vmlinuz-*",
            *(f"./usr/lib/{kernel}/{m.dtb}" for m in machines),
            "./lib/modules/*/kernel/drivers/usb/*", "./lib/modules/*/kernel/drivers/phy/*")
    os.makedirs(os.path.join(root, "dtbs"))
    os.rename(os.path.join(tree, "boot", f"vmlinuz-{version}"), os.path.join(root, "vmlinuz"))
    for m in machines:
        os.rename(os.path.join(tree, "usr", "lib", kernel, m.dtb),
                  os.path.join(root, "dtbs", m.dtb))
    os.rename(os.path.join(tree, "lib", "modules", version, "kernel"),
              os.path.join(root, "modules"))
    shutil.rmtree(tree)


def _module_depends(ko):
    """The modules a kernel module needs loaded first, from its .modinfo."""
    out = subprocess.run(["readelf", "-p", ".modinfo", ko], check=True,
                         capture_output=True, text=True).stdout
    found = re.search(r"\]\s+depends=(\S*)", out)
    return [d for d in found.group(1).split(",") if d] if found else []


def kernel_modules(root, names):
    """The files of the named modules and of those they depend on, in an
    order insmod can load them in."""
    index = {}
    for folder, _, files in os.walk(os.path.join(root, "modules")):
        for f in files:
            if f.endswith(".ko"):
                index[f[:-3].replace("-", "_")] = os.path.join(folder, f)
    order = []

    def add(name):
        name = name.replace("-", "_")
        if name in order:
            return
        if name not in index:
            raise RuntimeError(f"kernel module {name} not in the kernel package")
        for d in _module_depends(index[name]):
            add(d)
        order.append(name)
    for n in names:
        add(n)
    return [index[n] for n in order]


def _elf_needs(path):
    """The interpreter and the DT_NEEDED names of an ELF file."""
    out = subprocess.run(["readelf", "-d", "-l", "-W", path], check=True,
                         capture_output=True, text=True).stdout
    interp = re.search(r"Requesting program interpreter: (\S+)\]", out)
    return (interp.group(1) if interp else None,
            re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", out))


def libraries(programs, tree, arch):
    """What the programs load from the C library's packages, found from their
    interpreter and DT_NEEDED entries, and theirs: {path in the guest: file}."""
    found = {}
    todo = list(programs)
    seen = set()
    while todo:
        elf = todo.pop()
        if elf in seen:
            continue
        seen.add(elf)
        interp, needed = _elf_needs(elf)
        if interp:
            host = os.path.realpath(os.path.join(tree, interp.lstrip("/")))
            if not os.path.isfile(host):
                raise RuntimeError(f"{elf}: interpreter {interp} not in the packages")
            found[interp] = host
            todo.append(host)
        for name in needed:
            for d in library_dirs(arch):
                host = os.path.join(tree, d, name)
                if os.path.isfile(host):
                    found[f"/{d}/{name}"] = os.path.realpath(host)
                    todo.append(os.path.realpath(host))
                    break
            else:
                raise RuntimeError(f"{elf}: {name} not in the packages")
    return found


class Cpio:
    """An initramfs in the kernel's "newc" cpio format, uncompressed."""

    def __init__(self):
        self.data = bytearray()
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, body=b"", rdev=(0, 0)):
        name = name.lstrip("/")
        fields = [self.ino, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1],
                  len(name) + 1, 0]
        self.ino += 1
        self.data += b"070701" + "".join(f"{v:08x}" for v in fields).encode()
        self.data += name.encode() + b"\0"
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d and d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, 0o040755)

    def file(self, path, body, mode=0o755):
        self.directory(os.path.dirname(path))
        self._entry(path, 0o100000 | mode, body)

    def char_device(self, path, major, minor):
        self.directory(os.path.dirname(path))
        self._entry(path, 0o020600, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def initramfs(tree, programs, files, arch):
    """The initramfs: busybox, the programs in /usr/local/bin, the libraries
    they load, and the given files ({path in the guest: bytes})."""
    cpio = Cpio()
    # The kernel opens it for /init before any file system is mounted.
    cpio.char_device("/dev/console", 5, 1)
    with open(os.path.join(tree, "bin", "busybox"), "rb") as f:
        cpio.file("/bin/busybox", f.read())
    for guest, host in sorted(libraries(programs, tree, arch).items()):
        with open(host, "rb") as f:
            cpio.file(guest, f.read())
    for program in programs:
        with open(program, "rb") as f:
            cpio.file("/usr/local/bin/" + os.path.basename(program), f.read())
    for guest, body in files.items():
        cpio.file(guest, body)
    return cpio.finish()


def device_tree(machine, root, workdir):
    """The machine's device tree from the kernel package, with the overlay
    that enables its extra UARTs applied."""
    if not machine.dtb:
        return []
    dtb = os.path.join(root, "dtbs", machine.dtb)
    if not machine.overlay:
        return ["-dtb", dtb]
    dtbo = os.path.join(workdir, "uarts.dtbo")
    patched = os.path.join(workdir, machine.dtb)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtbo,
                    os.path.join(HERE, machine.overlay)], check=True)
    subprocess.run(["fdtoverlay", "-i", dtb, "-o", patched, dtbo], check=True)
    return ["-dtb", patched]


@dataclass
class Boot:
    """What one boot reported: its lines from the results UART, the console,
    per case the lines each log gained (the slaves', then QEMU's trace of the
    speeds asked of the USB adapter), and host-side times."""
    lines: list = field(default_factory=list)
    times: list = field(default_factory=list)  # seconds from starting QEMU to each line
    requests: dict = field(default_factory=dict)
    console: str = ""
    first_report: float = None  # seconds from starting QEMU to the first report
    total: float = None         # seconds from starting QEMU to the last report
    finished: bool = False
    unplugs: list = field(default_factory=list)  # seconds each device_del took


def _settled_lengths(logs, quiet=0.1, limit=2.0):
    """The logs' lengths once none has grown for `quiet` seconds."""
    deadline = time.monotonic() + limit
    sizes = [os.path.getsize(log) for log in logs]
    while time.monotonic() < deadline:
        time.sleep(quiet)
        now = [os.path.getsize(log) for log in logs]
        if now == sizes:
            break
        sizes = now
    return sizes


def _count_lines(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


class Monitor:
    """QEMU's machine protocol (QMP) on a Unix socket: plugs the USB adapter
    in, wired to one of the chardevs, and unplugs it."""

    def __init__(self, path, serial):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        # QEMU opens the monitor's socket after the chardevs' sockets.
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        self.file = self.sock.makefile("rw", encoding="utf-8")
        self.serial = serial
        self.events = []
        json.loads(self.file.readline())  # the greeting
        self.command("qmp_capabilities")

    def _message(self):
        line = self.file.readline()
        if not line:
            raise RuntimeError("QEMU closed its monitor")
        return json.loads(line)

    def command(self, name, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = self._message()
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise RuntimeError(f"QMP {name}: {reply['error']}")
            else:
                return reply["return"]

    def unplug(self):
        """Takes the adapter out; returns once QEMU has removed it."""
        start = time.monotonic()
        self.command("device_del", id="adapter")
        while not any(e["event"] == "DEVICE_DELETED" and e.get("data", {}).get("device") == "adapter"
                      for e in self.events):
            self.events.append(self._message())
        self.events.clear()
        return time.monotonic() - start

    def plug(self, chardev):
        self.command("device_add", driver="usb-serial", id="adapter", chardev=chardev,
                     serial=self.serial, **{"always-plugged": True})

    def close(self):
        self.file.close()
        self.sock.close()


@dataclass
class BootFiles:
    """The files of one boot in its scratch folder."""
    image: str    # the initramfs
    console: str  # what the console UART printed
    trace: str    # QEMU's trace of the USB adapter's speeds
    results: str  # the results UART's socket
    qmp: str      # QEMU's monitor's socket


def _boot_files(workdir, initramfs_image):
    files = BootFiles(*(os.path.join(workdir, name) for name in
                        ("initramfs.cpio", "console.log", "trace.log", "results.sock", "qmp.sock")))
    with open(files.image, "wb") as f:
        f.write(initramfs_image)
    open(files.trace, "w").close()
    return files


def _listen(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    return listener


def _uart_options(machine, files, slaves):
    """QEMU's options for the chardevs and the UARTs they are wired to."""
    # UARTs in order: console, line, results, strict line.
    chardevs = [f"file,id=console,path={files.console}",
                f"serial,id=line,path={slaves['line'].path}",
                f"socket,id=results,path={files.results}"]
    if "strict" in slaves:
        chardevs.append(f"serial,id=strict,path={slaves['strict'].path}")
    options = []
    for c in chardevs:
        options += ["-chardev", c]
    for c in chardevs:
        i = c.split("id=")[1].split(",")[0]
        options += machine.uarts.get(i, ["-serial", "chardev:" + i])
    return options


def _usb_options(machine, files, slaves, adapters, usb_serial):
    """QEMU's options for the adapter's chardevs, the adapter and the monitor."""
    options = []
    for name in adapters:
        options += ["-chardev", f"serial,id={name},path={slaves[name].path}"]
    # QEMU's trace of the speed the guest's driver asks of the chip.
    return options + [
        *machine.usb_host,
        "-device", f"usb-serial,id=adapter,chardev=usb,serial={usb_serial},always-plugged=on",
        "-qmp", f"unix:{files.qmp},server=on,wait=off",
        "-trace", "usb_serial_set_baud", "-D", files.trace]


def _start_qemu(command):
    # The machines' sound chips stay silent rather than look for a host's.
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def _accept_results(listener, qemu, start):
    """QEMU's connection to the results UART's socket, made as it starts,
    or None when it fails to."""
    listener.settimeout(0.5)
    conn = None
    while conn is None and qemu.poll() is None and time.monotonic() < start + 30:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            pass
    return conn


def _stop_qemu(qemu):
    """Waits for QEMU to end and returns what it printed."""
    if qemu.poll() is None:
        # A clean power-off where the machine has one; else the end.
        try:
            qemu.wait(timeout=2)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
    output = qemu.stdout.read().decode("latin-1")
    qemu.stdout.close()
    return output


def boot(machine, initramfs_image, cmdline, slaves, timeout=180, usb_serial="1"):
    """Boots the machine with its line UART, and the strict line's, wired to
    the slaves' terminals (rig.Slave, {"line": ..., "strict": ...}), and
    serves the results UART until the guest reports "done", QEMU ends, or
    the time is up. Each "case NAME" line gets the host's "go" once the logs
    have settled; the lines a log gains between two cases are that case's.
    On a machine with USB modules every other slave's terminal is a chardev
    of its name, and the USB adapter (serial number `usb_serial`) is plugged
    in at the start, wired to "usb"."""
    result = Boot()
    root = board_files(machine.arch)
    usb = bool(machine.usb_modules)
    with tempfile.TemporaryDirectory() as workdir:
        files = _boot_files(workdir, initramfs_image)
        listener = _listen(files.results)
        adapters = [name for name in slaves if name not in ("line", "strict")] if usb else []
        options = _uart_options(machine, files, slaves)
        if usb:
            options += _usb_options(machine, files, slaves, adapters, usb_serial)
        qemu_binary = os.environ.get("RTU_QEMU_SYSTEM", ARCHES[machine.arch][1])
        command = [qemu_binary, *machine.qemu, "-nodefaults", "-display", "none", "-no-reboot",
                   "-kernel", os.path.join(root, "vmlinuz"),
                   *device_tree(machine, root, workdir),
                   "-initrd", files.image, "-append", cmdline, *options]
        start = time.monotonic()
        qemu = _start_qemu(command)
        monitor = None
        try:
            conn = _accept_results(listener, qemu, start)
            if conn:
                if usb:
                    monitor = Monitor(files.qmp, usb_serial)
                logs = [s.log for s in slaves.values()] + ([files.trace] if usb else [])
                adapter_logs = {name: slaves[name].log for name in adapters}
                _serve(conn, qemu, result, logs, start, timeout, monitor, adapter_logs)
                conn.close()
        finally:
            if monitor:
                monitor.close()
            qemu_output = _stop_qemu(qemu)
            listener.close()
            with open(files.console, encoding="latin-1") as f:
                result.console = f.read() + qemu_output
    return result


@dataclass
class Serving:
    """What _serve keeps between the results UART's lines."""
    conn: socket.socket
    result: Boot
    logs: list
    start: float
    monitor: Monitor
    adapter_logs: dict
    current: str = None   # the case whose requests the logs are gaining
    marks: list = None    # the logs' lengths when it began
    plugged: str = None   # the chardev the adapter is wired to, if it is in
    armed: tuple = None   # (log, request count, seconds) of the unplug to come


def _serve(conn, qemu, result, logs, start, timeout, monitor=None, adapter_logs=None):
    """The results UART's lines. Besides "case" and "done", the guest asks
    for the USB adapter with "plug CHARDEV" (out first if it is in, then in,
    wired to CHARDEV) and "unplug N MS": out MS milliseconds after the slave
    it is wired to has logged N more requests. Both are answered at once,
    "plug" once QEMU has the adapter in; the guest sees the kernel's device
    come and go for itself."""
    state = Serving(conn, result, logs, start, monitor, adapter_logs,
                    marks=[0] * len(logs), plugged="usb" if monitor else None)
    buffer = b""
    deadline = start + timeout
    while time.monotonic() < deadline and not result.finished:
        _unplug_if_due(state)
        ready, _, _ = select.select([conn], [], [], 0.002 if state.armed else 0.5)
        if not ready:
            if qemu.poll() is not None:
                break
            continue
        data = conn.recv(4096)
        if not data:
            break
        *lines, buffer = (buffer + data).split(b"\n")
        for raw in lines:
            _answer(state, raw.decode("latin-1").strip("\r\0 "))


def _unplug_if_due(state):
    armed = state.armed
    if armed and _count_lines(armed[0]) >= armed[1]:
        time.sleep(armed[2])
        state.result.unplugs.append(state.monitor.unplug())
        state.plugged = state.armed = None


def _answer(state, line):
    """Records a line of the report and does what it asks."""
    if not line:
        return
    result = state.result
    if result.first_report is None:
        result.first_report = time.monotonic() - state.start
    result.lines.append(line)
    result.times.append(time.monotonic() - state.start)
    words = line.split()
    if words[0] == "case":
        _close_case(state, words[1])
        state.conn.sendall(b"go\n")
    elif words[0] == "done":
        _close_case(state, None)
        result.total = time.monotonic() - state.start
        result.finished = True
    elif words[0] == "plug":
        _plug(state, words[1])
        state.conn.sendall(b"go\n")
    elif words[0] == "unplug":
        log = state.adapter_logs[state.plugged]
        state.armed = (log, _count_lines(log) + int(words[1]), int(words[2]) / 1000)
        state.conn.sendall(b"go\n")


def _close_case(state, following):
    """Once the logs have settled, gives the current case what they gained;
    `following` is the case that starts, or None."""
    sizes = _settled_lengths(state.logs)
    if state.current is not None:
        gained = []
        state.result.requests[state.current] = gained
        for log, mark, size in zip(state.logs, state.marks, sizes):
            with open(log, "rb") as f:
                f.seek(mark)
                gained.append(f.read(size - mark).decode("latin-1").splitlines())
    state.marks = sizes
    state.current = following


def _plug(state, chardev):
    """Takes the adapter out if it is in, and plugs it in wired to the chardev."""
    state.armed = None
    if state.plugged:
        state.result.unplugs.append(state.monitor.unplug())
    state.monitor.plug(chardev)
    state.plugged = chardev
