"""Many commands of a wake-word tool (wwe-grammar, wwe-search) in one process: its "batch" mode
runs one argument list a line, each as though given alone, and ends each with "exit N" on
standard output and on standard error. Spares the start (and the sanitizers' exit checks) of one
process a command."""
import re
import subprocess

EXIT = re.compile(r'^exit (-?\d+)$')


class Result:
    def __init__(self, args, returncode, stdout, stderr):
        self.args, self.returncode, self.stdout, self.stderr = args, returncode, stdout, stderr


def split_outputs(text):
    chunks, lines = [], []
    for line in text.splitlines(keepends=True):
        found = EXIT.match(line)
        if found:
            chunks.append((int(found.group(1)), ''.join(lines)))
            lines = []
        else:
            lines.append(line)
    return chunks


def run_batch(tool, commands, path):
    """A Result (as subprocess.run's) for each argument list of `commands`, the list written to
    `path`. Raises when the batch itself fails."""
    with open(path, 'w') as f:
        for args in commands:
            assert all(a and not any(c.isspace() for c in a) for a in args), args
            f.write(' '.join(args) + '\n')
    batch = subprocess.run([tool, 'batch', path], capture_output=True, text=True)
    outs, errs = split_outputs(batch.stdout), split_outputs(batch.stderr)
    if batch.returncode != 0 or len(outs) != len(commands) or len(errs) != len(commands):
        raise RuntimeError('%s batch %s: status %d, %d of %d commands\n%s' % (
            tool, path, batch.returncode, len(outs), len(commands), batch.stderr[-4000:]))
    return [Result(args, status, out, err) for args, (status, out), (_, err) in zip(commands, outs, errs)]


def checked(results):
    """The standard outputs of commands that must all succeed (as check=True would)."""
    for r in results:
        if r.returncode != 0:
            raise subprocess.CalledProcessError(r.returncode, r.args, r.stdout, r.stderr)
    return [r.stdout for r in results]
