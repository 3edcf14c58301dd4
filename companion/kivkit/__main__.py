"""python -m kivkit: the command line."""

import sys

from kivkit.cli import main

sys.exit(main())
