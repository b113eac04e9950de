"""wwe-feature-check commands queued and run by one `wwe-feature-check batch` process: the
reference scripts pay one tool start for all their runs instead of one a run."""

import os
import subprocess


class Batch:
    def __init__(self, tool, work):
        self.tool, self.work, self.commands = tool, work, []

    def later(self, *args):
        """Queues a command for the next run()."""
        self.commands.append(args)

    def run(self):
        """Runs the queued commands in order; raises when one fails."""
        path = os.path.join(self.work, "batch.txt")
        with open(path, "w") as f:
            f.write("".join(" ".join(str(a) for a in args) + "\n" for args in self.commands))
        self.commands = []
        subprocess.run([self.tool, "batch", path], check=True)
