import sys

from zazeduru.cli import main

sys.exit(main())
