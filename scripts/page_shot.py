#!/usr/bin/env python3
"""Saves a web page as headless Chromium shows it after a while, as PNG.

Usage: page_shot.py URL OUT.png [--wait SECONDS] [--size WIDTHxHEIGHT]

The page runs in real time for --wait seconds before the shot (pages that
draw from a live feed need that; Chromium's own --screenshot shoots at load).
Chromium is driven over the DevTools protocol through a pipe: no port."""
import argparse, base64, fcntl, json, os, signal, subprocess, sys, tempfile, time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("out")
    parser.add_argument("--wait", type=float, default=10)
    parser.add_argument("--size", default="1400x1500")
    args = parser.parse_args()
    width, height = args.size.split("x")

    # Pipe ends above the descriptors the browser gets (3 and 4), so that
    # placing them there never leaves one in place with close-on-exec set.
    low = os.pipe() + os.pipe()
    to_browser_read, to_browser_write, from_browser_read, from_browser_write = [
        fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in low]
    for fd in low:
        os.close(fd)
    with tempfile.TemporaryDirectory() as profile:
        def child_fds():
            # The browser reads commands from descriptor 3 and answers on 4.
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)
        browser = subprocess.Popen(
            ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--hide-scrollbars", "--remote-debugging-pipe",
             f"--user-data-dir={profile}", f"--window-size={width},{height}", args.url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=child_fds, close_fds=False,
            start_new_session=True)
        os.close(to_browser_read)
        os.close(from_browser_write)
        answers = os.fdopen(from_browser_read, "rb")
        commands = os.fdopen(to_browser_write, "wb")
        pending = b""
        next_id = 0

        def call(method, params=None, session=None):
            nonlocal pending, next_id
            next_id += 1
            message = {"id": next_id, "method": method, "params": params or {}}
            if session:
                message["sessionId"] = session
            commands.write(json.dumps(message).encode() + b"\0")
            commands.flush()
            while True:
                while b"\0" not in pending:
                    chunk = os.read(answers.fileno(), 1 << 20)
                    if not chunk:
                        sys.exit("page_shot: the browser ended")
                    pending += chunk
                raw, pending = pending.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == next_id:
                    if "error" in answer:
                        sys.exit(f"page_shot: {method}: {answer['error']}")
                    return answer["result"]

        try:
            deadline = time.monotonic() + 30
            page = None
            while page is None:
                if time.monotonic() > deadline:
                    sys.exit("page_shot: the browser showed no page")
                pages = [t for t in call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
                page = pages[0]["targetId"] if pages else None
                if page is None:
                    time.sleep(0.2)
            session = call("Target.attachToTarget", {"targetId": page, "flatten": True})["sessionId"]
            time.sleep(args.wait)
            shot = call("Page.captureScreenshot", {"format": "png"}, session)
            with open(args.out, "wb") as out:
                out.write(base64.b64decode(shot["data"]))
        finally:
            # The browser and its helper processes, which write into the
            # profile until they end: all of them, before the profile goes.
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    os.killpg(browser.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)


if __name__ == "__main__":
    main()
