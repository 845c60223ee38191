"""python3 -m quirel [PHOTO...]: the reading app."""
import sys

from quirel.app import main

sys.exit(main())
