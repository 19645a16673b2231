"""kl-send's command line against the real binary: early options, usage,
refused values with their messages and statuses, and the start banner.

No server is needed: the banner cases end at a host name that cannot be
resolved or at a capture device that does not exist."""

import re
import unittest

from klfake import Program, opus_version

UNRESOLVABLE = "kl-send-test.invalid"

USAGE = """Usage: {prog} [options]
  -s server  Connection server [localhost]
  -p port    Server port [10998]
  -g group   Group name [quoral]
  -n nick    Nickname [klsend]
  -c chans   Audio channels: 1 (mono) or 2 (stereo) [1]
  -b kbps    Opus bitrate per channel (0.5-300) [16]
  -R kbps    Requested receive bitrate from peers (0.5-300) [16]
  -F ms      Opus frame size: 2.5, 5, 10, 20, 40 [20]
  -C 0-10    Opus complexity [10]
  -V         Use voice signal type (default: music)
  -J         Joint stereo (coupled streams, breaks real Kelvara)
  -a device  Audio device name or '-' for stdin
  -P file    Read the group password from the first line of file
  --list     List available audio capture devices
  -h         Show help
  -o         Output raw audio to stdout (s16le 48000 Hz, all status to stderr)
  -O         Output raw opus frames to stdout (length-prefixed)
  -e         Accept pre-encoded opus frames on stdin (requires -c and -b)
             -e -o: decode opus to raw audio on stdout
             -e -O: pass opus through to stdout
  --debug    Enable debug output
  --version  Show version

Stdin mode: expects s16le interleaved audio at 48000 Hz
Example: sox input.wav -t raw -r 48000 -e s -b 16 -c 1 - | {prog} -a -
"""


def run(*args, timeout=30.0):
    """(exit status, stderr, stdout, program path) of one run."""
    with Program("kl-send", *args) as p:
        rc = p.wait(timeout=timeout)
        return rc, p.stderr_text(), p.stdout_bytes(), p.path


class EarlyOptions(unittest.TestCase):
    def test_version_lines(self):
        for args in (["--version"], ["--version", "--list"], ["-c", "9", "--version", "-x"]):
            with self.subTest(args=args):
                rc, err, out, _ = run(*args)
                self.assertEqual(rc, 0)
                self.assertEqual(out, b"")
                self.assertRegex(err, r"\Akl-send version 1\.2r1-windows\n"
                                 r"libopus: %s\n"
                                 r"Compiled [A-Z][a-z]{2} [ \d]\d \d{4} at \d\d:\d\d:\d\d\n\Z"
                                 % re.escape(opus_version()))

    def test_list_before_version_runs_the_listing_only(self):
        rc, err, _, _ = run("--list", "--version", "-c", "9")
        self.assertIn(rc, (0, 1))
        self.assertNotIn("kl-send version", err)
        self.assertNotIn("Error:", err)

    def test_help_prints_usage(self):
        rc, err, out, path = run("-h", "-c", "9")
        self.assertEqual(rc, 0)
        self.assertEqual(err, USAGE.format(prog=path))
        self.assertEqual(out, b"")


class RefusedCommandLines(unittest.TestCase):
    CASES = [
        (["-c", "3"], "Error: channels must be 1 or 2\n"),
        (["-c", "0"], "Error: channels must be 1 or 2\n"),
        (["-b", "0.5"], "Error: bitrate must be 0.5-300 kbps\n"),
        (["-b", "-5"], "Error: bitrate must be 0.5-300 kbps\n"),
        (["-R", "0"], "Error: recv bitrate must be 0.5-300 kbps\n"),
        (["-F", "30"], "Error: frame size must be 2.5, 5, 10, 20, or 40 ms\n"),
        (["-F", "80"], "Error: frame size must be 2.5, 5, 10, 20, or 40 ms\n"),
        (["-C", "11"], "Error: complexity must be 0-10\n"),
        (["-C", "-1"], "Error: complexity must be 0-10\n"),
        (["-a", "-", "-s"], "Error: option '-s' requires an argument\n"),
        (["-q"], "Error: unknown option '-q'\n"),
        (["--help"], "Error: unknown option '--'\n"),
        (["-e"], "Error: -e requires -c (channels)\n"),
        (["-e", "-c", "2"], "Error: -e requires -b (bitrate)\n"),
        (["--debug", "-n", ""], "Error: nickname must not be empty\n"),
        (["-P", "/nonexistent/kl-pw"], "kl-send: cannot read password file /nonexistent/kl-pw\n"),
    ]

    def test_each_prints_one_message_and_exits_1(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                rc, err, out, _ = run(*args)
                self.assertEqual(rc, 1)
                self.assertEqual(err, message)
                self.assertEqual(out, b"")


class Banner(unittest.TestCase):
    CASES = [
        ([], "kl-send 1.2r1-windows (1 ch 16 kbps/ch 20ms frame stdin)"),
        (["-F", "2.5", "-b", "500", "-c", "2"],
         "kl-send 1.2r1-windows (2 ch 300 kbps/ch 2ms frame stdin)"),
        (["-a", "-", "-b", "1.9", "-F", "40"],
         "kl-send 1.2r1-windows (1 ch 1 kbps/ch 40ms frame stdin)"),
        (["-e", "-c", "2", "-b", "64", "-a", "hw:97"],
         "kl-send 1.2r1-windows (2 ch 64 kbps/ch 20ms frame stdin)"),
    ]

    def test_banner_then_resolution_failure(self):
        for args, banner in self.CASES:
            with self.subTest(args=args):
                rc, err, _, _ = run("-s", UNRESOLVABLE, *args)
                self.assertEqual(rc, 1)
                lines = err.splitlines()
                self.assertEqual(lines[0], banner)
                self.assertEqual(lines[-1], "Cannot resolve: %s" % UNRESOLVABLE)
                self.assertNotIn("UDP port", err)

    def test_device_name_in_banner(self):
        # No such device exists here: the banner names it, then capture fails.
        rc, err, _, _ = run("-s", UNRESOLVABLE, "-a", "kl-no-such-device")
        self.assertEqual(rc, 1)
        self.assertEqual(err.splitlines()[0],
                         "kl-send 1.2r1-windows (1 ch 16 kbps/ch 20ms frame kl-no-such-device)")
        self.assertNotIn("Cannot resolve", err)


if __name__ == "__main__":
    unittest.main()
