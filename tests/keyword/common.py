"""Helpers shared by the keyword model's end-to-end scripts."""
import os
import subprocess


# For the many short runs of corpus tools (speech, features): a sanitizer tree's leak check at exit
# takes a third of each; their own tests keep it.
NO_LEAK_CHECK = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))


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
