"""Runs tshark with the frameprobe plugin on a capture and returns chosen
fields of each packet.

The plugin is loaded with -X lua_script:, with HOME and the configuration
folder pointed at an empty scratch folder: no personal copy is loaded beside
it (two copies clash) and no user preference changes what tshark shows. A
copy installed in the global Lua plugin folder (`tshark -G folders`) is
always loaded; then the run fails and says so."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGIN = os.path.join(os.path.dirname(os.path.dirname(HERE)), "wireshark", "frameprobe.lua")


# What tshark says of a file that ends in a cut or damaged record, after
# reading the records before it.
DAMAGED = ("appears to have been cut short in the middle of a packet",
           "appears to be damaged or corrupt", "(pcap: ", "(pcapng: ")


def rows(tshark, plugin, capture, columns, display_filter=None, who="tshark", damaged=False):
    """A list of dicts, one per packet shown, of the first occurrence of each
    column ("" where it is absent). Exits 2 if tshark fails or Lua reports an
    error: a broken plugin must not pass for one that claims nothing.
    damaged: the file ends in a damaged record, and tshark must say so and
    nothing else."""
    with tempfile.TemporaryDirectory(prefix="frameprobe-tshark.") as scratch:
        env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=scratch)
        cmd = [tshark, "-n", "-r", capture, "-X", "lua_script:" + plugin, "-T", "fields",
               "-E", "separator=/t", "-E", "occurrence=f"]
        if display_filter:
            cmd += ["-Y", display_filter]
        for column in columns:
            cmd += ["-e", column]
        done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    # As root tshark warns on stderr; anything else there is a fault.
    noise = [line for line in done.stderr.splitlines()
             if line.strip() and "could be dangerous" not in line]
    if damaged:
        if done.returncode == 0 or not noise:
            sys.stderr.write("%s: tshark did not find %s damaged\n" % (who, capture))
            sys.exit(2)
        noise = [line for line in noise if not any(d in line for d in DAMAGED)]
        if not noise:
            return [dict(zip(columns, line.split("\t"))) for line in done.stdout.splitlines()]
    if done.returncode != 0 or noise:
        sys.stderr.write("%s: tshark failed on %s (status %d):\n%s\n"
                         % (who, capture, done.returncode, "\n".join(noise)))
        if "two protocols" in done.stderr:
            sys.stderr.write("%s: another frameprobe plugin is loaded beside %s: an installed"
                             " one, in the global Lua plugin folder of `tshark -G folders`?\n"
                             % (who, plugin))
        sys.exit(2)
    return [dict(zip(columns, line.split("\t"))) for line in done.stdout.splitlines()]
