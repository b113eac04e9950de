"""Helpers shared by the keyword model's end-to-end scripts."""
import os
import subprocess


def in_dir(work):
    """A function that names files inside `work`."""
    return lambda name: os.path.join(work, name)


def tool(*args, env=None):
    """Runs a program (in `env` if given); its standard output, or RuntimeError with everything
    it printed."""
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(" ".join(map(str, args)) + "\n" + done.stdout + done.stderr)
    return done.stdout
