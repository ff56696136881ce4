#!/usr/bin/python3
"""The scan flow driven through AT-SPI, as a screen reader or an automation tool drives the window:
choose a scene, a tile, start, tick all; the summary counts what kestrel-cli lists. Along the way,
what a page that is not on screen holds must not report itself as showing, and the paused progress
page's buttons must.

Usage: scan_flow.py KESTREL KESTREL_CLI IMAGE BIG_NTFS_IMAGE (on a session bus with the AT-SPI bus)."""
import json
import os
import re
import subprocess
import sys
import time

import pyatspi

kestrel, cli, image, big_image = sys.argv[1:5]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def wait_for(predicate, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = predicate()
        if found:
            return found
        time.sleep(0.1)
    return None


def nodes(acc):
    """Every accessible below acc, depth first, with its role name, name and whether it is showing."""
    out = []
    stack = [acc]
    while stack:
        a = stack.pop()
        try:
            out.append((a, a.getRoleName(), a.name or "", a.getState().contains(pyatspi.STATE_SHOWING)))
            stack.extend(c for c in reversed(list(a)) if c is not None)
        except Exception:  # an object gone while walking: the page changed under us
            continue
    return out


def find(app, match, role=None, showing=True):
    for a, r, n, sh in nodes(app):
        if (role is None or r == role) and (sh or not showing) and (n == match if isinstance(match, str) else match(n)):
            return a
    return None


def act(app, match, role=None, what=None):
    a = wait_for(lambda: find(app, match, role))
    check(a is not None, "found %s to act on" % (what or repr(match)))
    if a is None:
        raise SystemExit(report())
    a.queryAction().doAction(0)


def showing(app, name):
    return any(sh for a, r, n, sh in nodes(app) if n == name)


def report():
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


def launch(target):
    proc = subprocess.Popen([kestrel, target], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def app_on_bus():
        for a in pyatspi.Registry.getDesktop(0):
            if a is not None and a.get_process_id() == proc.pid:
                return a
        return None

    app = wait_for(app_on_bus)
    if app is None:
        proc.kill()
        check(False, "the window appeared on the accessibility bus")
        raise SystemExit(report())
    return proc, app


def summary(app):
    label = find(app, lambda n: n.startswith("您选择了"), "label")
    return label.name if label else ""


# What kestrel-cli lists for the same scan: the files, system files aside (the window hides them).
listed = [json.loads(line) for line in subprocess.run(
    [cli, "scan", "--mode", "deleted", image, "--json"], capture_output=True, text=True, check=True).stdout.splitlines()]
files = sum(1 for r in listed if not r["is_dir"] and not r["is_sys_hide"])
check(files > 0, "kestrel-cli lists files on the sample (%d)" % files)

proc, app = launch(image)
try:
    scene = "误删除文件\n找回被删除、清空的文件"
    wait_for(lambda: find(app, scene, "push button"))
    check(not showing(app, "开始扫描"), "the location page's 开始扫描 is not showing on the scene page")
    act(app, scene, "push button")
    act(app, lambda n: n.startswith("kestrel-sample"), "check box", "the sample's tile")
    act(app, "开始扫描", "push button")
    act(app, "好的", "push button")  # the tip after the scan
    check(wait_for(lambda: summary(app)) is not None, "the summary shows")
    check(not showing(app, "开始扫描") and not showing(app, "暂停"),
          "the location and progress pages' buttons are not showing on the results page")
    act(app, "全选", "check box")
    said = wait_for(lambda: summary(app) if re.search(r"您选择了 ?[1-9]", summary(app)) else None, 10) or summary(app)
    counted = re.search(r"您选择了 ?(\d+) ?份文件", said)
    check(counted is not None and int(counted.group(1)) == files,
          "全选 through the interface ticks what kestrel-cli lists: %r, %d files" % (said, files))
finally:
    proc.kill()
    proc.wait()

# A format scan of a large, empty volume runs long enough to pause.
proc, app = launch(big_image)
try:
    act(app, "误格式化\n分区被格式化后找回文件", "push button")
    act(app, lambda n: n.startswith("bigvol"), "check box", "the large volume's tile")
    act(app, "开始扫描", "push button")
    act(app, "NTFS", "radio button")
    act(app, "确定", "push button")
    act(app, "暂停", "push button")
    check(wait_for(lambda: showing(app, "继续") and showing(app, "停止")) is not None,
          "the paused progress page's 继续 and 停止 are showing")
    check(not showing(app, "全选") and not showing(app, "开始扫描"),
          "the results and location pages' controls are not showing during the scan")
finally:
    proc.kill()
    proc.wait()

sys.exit(report())
