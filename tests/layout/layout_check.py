"""The command line every layout check shares: the folder to look at in,
the problems found out, one line each, with exit status 1 when there are
any (2 for a wrong command line, with the usage, the last line of the
check's own description)."""
import sys
from pathlib import Path


def run(problems, description):
    if len(sys.argv) != 2:
        print(description.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    found = problems(Path(sys.argv[1]))
    for line in found:
        print(line)
    return 1 if found else 0
