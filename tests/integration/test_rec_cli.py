"""kl-rec command line: every refusal with its message and status, the order
of the checks, -h, --version anywhere, --debug anywhere, and the settings that
reach the start banner. Accepted command lines are run with an empty server
name, so the run ends at once at name resolution (status 1)."""

import re
import subprocess
import unittest

from klfake import program_path

USAGE = (
    "Usage: {prog} [options]\n"
    "  -s server  Connection server [localhost]\n"
    "  -p port    Server port [10998]\n"
    "  -g group   Group name [quoral]\n"
    "  -n nick    Our nickname [klsend]\n"
    "  -N source  Source nickname to receive from (required)\n"
    "  -c chans   Audio channels: 1 or 2 [1]\n"
    "  -J         Joint stereo (coupled streams, must match sender)\n"
    "  -r         Raw Opus output to stdout (no decode)\n"
    "  -o         Ogg/Opus output to stdout\n"
    "  -t sec     Time limit: exit after sec seconds\n"
    "  -P file    Read the group password from the first line of file\n"
    "  -h         Show help\n"
    "  --debug    Enable debug output\n"
    "  --version  Show version\n"
    "\nDefault: raw s16le 48000 Hz audio to stdout\n"
    "With -r: length-prefixed raw Opus packets to stdout\n"
    "With -o: Ogg/Opus container to stdout (playable)\n"
)

VERSION_RE = re.compile(r"\Akl-rec version 1\.2r1-windows\nlibopus: .+\nCompiled .+ at .+\n\Z")

NO_SERVER = ["-s", ""]  # resolution fails at once


def banner(nick, channels=1):
    return "kl-rec 1.2r1-windows (receiving from '%s', %d ch)\n" % (nick, channels)


def started(nick, channels=1):
    """stderr of an accepted command line that stops at resolution."""
    return banner(nick, channels) + "kl-rec: cannot resolve: \n"


def run(args):
    prog = program_path("kl-rec")
    p = subprocess.run([prog] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=20)
    return p.returncode, p.stdout, p.stderr.decode(), prog


LONG_NICK = "n" * 70

# (arguments, exit status, exact stderr; {usage} stands for the usage text)
CASES = [
    # Refusals, each with its message.
    ([], 1, "kl-rec: -N source nickname is required\n{usage}"),
    (["-N"], 1, "kl-rec: option '-N' requires an argument\n"),
    (["-N", "bob", "-t"], 1, "kl-rec: option '-t' requires an argument\n"),
    (["-N", "bob", "-z"], 1, "kl-rec: unknown option '-z'\n"),
    (["--help"], 1, "kl-rec: unknown option '--'\n"),
    (["-N", "bob", "-c", "3"], 1, "kl-rec: channels must be 1 or 2\n"),
    (["-N", "bob", "-c", "0"], 1, "kl-rec: channels must be 1 or 2\n"),
    (["-N", "bob", "-r", "-o"], 1, "kl-rec: -r and -o are mutually exclusive\n"),
    (["-N", "bob", "-t", "-5"], 1, "kl-rec: -t requires a positive integer (seconds)\n"),
    (["-N", "bob", "-n", ""], 1, "kl-rec: nickname must not be empty\n"),
    (["-N", "bob", "-P", "/nonexistent/pw"], 1,
     "kl-rec: cannot read password file /nonexistent/pw\n"),
    # Order: -c is refused at once, before later options are looked at.
    (["-c", "3", "-z"], 1, "kl-rec: channels must be 1 or 2\n"),
    (["-z", "-c", "3"], 1, "kl-rec: unknown option '-z'\n"),
    # Order of the checks after the last option: -N, then -r/-o, then -t.
    (["-r", "-o", "-t", "-5"], 1, "kl-rec: -N source nickname is required\n{usage}"),
    (["-N", "bob", "-r", "-o", "-t", "-5"], 1, "kl-rec: -r and -o are mutually exclusive\n"),
    (["-N", "bob", "-t", "-5", "-n", ""], 1,
     "kl-rec: -t requires a positive integer (seconds)\n"),
    (["-n", ""], 1, "kl-rec: -N source nickname is required\n{usage}"),
    # Reading stops at the first word that is not an option.
    (["word", "-N", "bob"], 1, "kl-rec: -N source nickname is required\n{usage}"),
    (["-N", "bob"] + NO_SERVER + ["--", "-z"], 1, started("bob")),
    (["-N", "bob"] + NO_SERVER + ["word", "-z"], 1, started("bob")),
    # -h wins at its turn, also without -N; nothing after it is looked at.
    (["-h"], 0, "{usage}"),
    (["-N", "bob", "-h", "-z"], 0, "{usage}"),
    (["-z", "-h"], 1, "kl-rec: unknown option '-z'\n"),
    # Accepted settings, seen in the banner.
    (["-N", "bob"] + NO_SERVER, 1, started("bob")),
    (["-Nbob", "-c2"] + NO_SERVER, 1, started("bob", 2)),
    (["-Jro", "-N", "x"] + NO_SERVER, 1, "kl-rec: -r and -o are mutually exclusive\n"),
    (["-JrN", "bob", "-c", "2"] + NO_SERVER, 1, started("bob", 2)),
    (["-N", "a", "-N", "b", "-c", "2", "-c", "1"] + NO_SERVER, 1, started("b")),
    (["-N", LONG_NICK] + NO_SERVER, 1, started(LONG_NICK[:63])),
    (["-N", "bob", "-t", "0"] + NO_SERVER, 1, started("bob")),
    (["-N", "bob", "-t", "abc"] + NO_SERVER, 1, started("bob")),
    (["-N", "bob", "-p", "junk", "-g", "g" * 80] + NO_SERVER, 1, started("bob")),
    # --debug anywhere, even between an option and its value.
    (["--debug", "-N", "bob"] + NO_SERVER, 1, started("bob")),
    (["-N", "--debug", "bob"] + NO_SERVER, 1, started("bob")),
    (["-N", "bob", "--debug"] + NO_SERVER, 1, started("bob")),
    (["--debug", "-h"], 0, "{usage}"),
]


class RecorderCommandLine(unittest.TestCase):
    def test_cases(self):
        for args, status, expected in CASES:
            with self.subTest(args=args):
                rc, out, err, prog = run(args)
                self.assertEqual(err, expected.format(usage=USAGE.format(prog=prog)))
                self.assertEqual(rc, status)
                self.assertEqual(out, b"")

    def test_version_anywhere(self):
        for args in (["--version"], ["-N", "--version"], ["-c", "3", "--version"],
                     ["-z", "-N", "bob", "--version"], ["--debug", "--version", "-h"]):
            with self.subTest(args=args):
                rc, out, err, _ = run(args)
                self.assertRegex(err, VERSION_RE)
                self.assertEqual(rc, 0)
                self.assertEqual(out, b"")

    def test_password_file_never_printed(self):
        import tempfile
        with tempfile.NamedTemporaryFile("w", suffix=".pw") as f:
            f.write("s3cret-pass\nsecond line\n")
            f.flush()
            rc, _, err, _ = run(["-N", "bob", "-P", f.name] + NO_SERVER)
        self.assertEqual(err, started("bob"))
        self.assertEqual(rc, 1)
        self.assertNotIn("s3cret", err)


if __name__ == "__main__":
    unittest.main()
