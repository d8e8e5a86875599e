#!/usr/bin/python3
"""tm2658-web under load, against a daemon of its own:

1. the page with every attribute of an 8-channel unit (its control device's too, about 640) in
   headless Chromium: from navigation to every row shown with its value (target: under 0.2 s);
2. the scope with all 11 channels at the unit's full rate, watched by one page (a WebSocket
   client that takes the frames as the page does) and the page in headless Chromium for SECONDS:
   display updates received and lost (target: 20 a second, none lost), the tool's CPU time per
   second (target: under a tenth of a core) and resident memory (target: under 60 MiB), the
   browser's CPU (target: under a quarter of a core), beside iio_readdev reading the same
   stream, and the scans the unit dropped for want of a free block (target: none).

Usage: bench_web.py [PATH_OF_tm2658-unit] [--seconds S] [--tool PATH_OF_tm2658-web]
(--tool: another build of the tool, e.g. an older one, measured the same way side by side)
"""

import argparse
import asyncio
import json
import os
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
DEFAULT_BINARY = os.path.join(HERE, "..", "build", "release", "tm2658-unit")

import aiohttp  # noqa: E402

import test_web  # noqa: E402
import unitdaemon  # noqa: E402

frame = None  # the frame reader of the tool measured (tm2658.frame beside it)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(root):
    """CPU seconds of `root` and every process below it."""
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(d))
    total, todo = 0.0, [root]
    while todo:
        pid = todo.pop()
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass
        todo += children.get(pid, [])
    return total


def rss_mib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def readdev_cpu(unit, channels, seconds):
    """iio_readdev's CPU a second reading the same channels of the unit for `seconds`."""
    import subprocess
    proc = subprocess.Popen(["iio_readdev", "-u", unit.uri, "-b", "32768", "tm2658_adc"] + channels,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    c0, t0 = cpu_seconds(proc.pid), time.monotonic()
    time.sleep(seconds)
    cpu = (cpu_seconds(proc.pid) - c0) / (time.monotonic() - t0)
    proc.terminate()
    proc.wait()
    return cpu


def verdict(ok):
    return "meets the target" if ok else "MISSES the target"


def page_load(url, runs=5):
    driver = test_web.browser()
    try:
        times, own = [], []
        for _ in range(runs):
            started = time.monotonic()
            driver.get(url)
            while driver.execute_script("return document.body.dataset.ready") != "1":
                time.sleep(0.005)
            times.append(time.monotonic() - started)
            # The page's own clock, from the navigation's start to every row shown (without the
            # driver's round trips).
            own.append(float(driver.execute_script("return document.body.dataset.readyMs")) / 1000)
            count = int(driver.execute_script("return document.body.dataset.attributes"))
        driver.get("about:blank")
    finally:
        driver.quit()
    started = time.monotonic()
    with urllib.request.urlopen(url + "api/model") as r:
        r.read()
    median = lambda xs: sorted(xs)[len(xs) // 2]
    return count, median(own), median(times), max(times), time.monotonic() - started


async def watch(url, channels, seconds, pid):
    async with aiohttp.ClientSession() as session:
        ws = await session.ws_connect(url + "ws", max_msg_size=1 << 26)
        await ws.send_str(json.dumps({"type": "scope", "selected": channels, "running": True, "span": 0.1,
                                      "columns": 1400}))
        frames = lost = 0
        last = None
        shown = 0
        started = None
        cpu0 = None
        while True:
            msg = await ws.receive(timeout=10)
            if msg.type == aiohttp.WSMsgType.TEXT:
                continue
            if msg.type != aiohttp.WSMsgType.BINARY:
                raise SystemExit("the tool closed the page: %r" % (msg,))
            head = frame.unpack(msg.data)
            await ws.send_str(json.dumps({"type": "ack", "seq": head["seq"]}))  # as the page does
            if started is None:
                if len(head["channels"]) < len(channels):
                    continue  # the stream with every channel is not up yet
                started, cpu0, last = time.monotonic(), cpu_seconds(pid), head["seq"]
                continue
            frames += 1
            lost += head["seq"] - last - 1
            last = head["seq"]
            shown = min(shown or len(head["channels"]), len(head["channels"]))
            if time.monotonic() - started >= seconds:
                break
        elapsed = time.monotonic() - started
        cpu = (cpu_seconds(pid) - cpu0) / elapsed
        await ws.close()
        return frames, lost, elapsed, cpu, shown


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary", nargs="?", default=DEFAULT_BINARY)
    p.add_argument("--seconds", type=float, default=60.0)
    p.add_argument("--tool", help="the tm2658-web to measure (default: this tree's)")
    args = p.parse_args()
    global frame
    if args.tool:
        test_web.TOOL = os.path.abspath(args.tool)
        sys.path.insert(0, os.path.join(os.path.dirname(test_web.TOOL), "..", "python"))
        for name in [m for m in sys.modules if m == "tm2658" or m.startswith("tm2658.")]:
            del sys.modules[name]
    import tm2658.frame
    frame = tm2658.frame
    unitdaemon.BINARY = os.path.abspath(args.binary)
    unit = unitdaemon.Daemon(channels=8)
    web = None
    try:
        web = test_web.WebTool(unit.uri)
        count, own, median, worst, api = page_load(web.url)
        print("page of %d attributes: shown with every value %.3f s after navigating (the page's clock, median "
              "of 5; %.3f s through the driver, worst %.3f s; the values alone %.3f s): %s"
              % (count, own, median, worst, api, verdict(own < 0.2)))

        top = unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequencyAvailable").stdout.decode()
        rate = top.strip().split("~")[-1]
        unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency", rate)
        sim = ["-d", "tm2658_sim"]
        import iio
        ctx = iio.Context(unit.uri)
        channels = [c.id for c in ctx.find_device("tm2658_adc").channels if c.scan_element]
        del ctx
        overruns0 = int(unit.tool("iio_attr", *sim, "stream_overruns").stdout)
        scans0 = int(unit.tool("iio_attr", *sim, "stream_scans").stdout)
        driver = test_web.browser()  # the page, streaming beside the client
        try:
            driver.get(web.url)
            while driver.execute_script("return document.body.dataset.ready") != "1":
                time.sleep(0.05)  # the attributes it reads once, at load, are not the stream's cost
            browser_pid = driver.service.process.pid
            b0 = tree_cpu_seconds(browser_pid)
            t0 = time.monotonic()
            frames, lost, elapsed, cpu, shown = asyncio.run(watch(web.url, channels, args.seconds, web.proc.pid))
            browser = (tree_cpu_seconds(browser_pid) - b0) / (time.monotonic() - t0)
            page_stats = driver.execute_script("return document.getElementById('frame-stats').textContent")
        finally:
            driver.quit()
        rss, peak = rss_mib(web.proc.pid), rss_mib(web.proc.pid, "VmHWM")
        overruns = int(unit.tool("iio_attr", *sim, "stream_overruns").stdout) - overruns0
        scans = int(unit.tool("iio_attr", *sim, "stream_scans").stdout) - scans0
        print("%d channels at %s Hz (%.1f MB/s) for %.0f s: %d display updates (%.1f/s), %d lost: %s"
              % (shown, rate, float(rate) * 4 * len(channels) / 1e6, elapsed, frames, frames / elapsed, lost,
                 verdict(lost == 0 and frames / elapsed >= 19.5)))
        print("tm2658-web CPU: %.3f of a core: %s" % (cpu, verdict(cpu < 0.1)))
        print("tm2658-web memory: %.1f MiB resident (%.1f MiB at most): %s" % (rss, peak, verdict(peak < 60)))
        print("the page's browser CPU: %.3f of a core: %s (the page: %s)" % (browser, verdict(browser < 0.25), page_stats))
        readdev = readdev_cpu(unit, channels, min(10.0, args.seconds))
        print("iio_readdev on the same stream: %.3f of a core; tm2658-web uses %.1fx that" % (readdev, cpu / max(readdev, 1e-6)))
        print("scans the unit dropped for want of a free block: %d of %d: %s" % (overruns, scans, verdict(overruns == 0)))
    finally:
        if web is not None:
            web.stop()
        unit.stop()


if __name__ == "__main__":
    main()
