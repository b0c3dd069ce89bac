#!/usr/bin/env python3
"""Independent side of the node API interop test, on python3-protobuf.

  interop.py <python-proto-dir> fill <dir>    writes <dir>/<full name>.bin for every record of
                                              the four API schema files, every field set by the
                                              rule of fill_rule.py, then an unknown field 1999
                                              appended.
  interop.py <python-proto-dir> check <dir>   decodes <dir>/echo/*.bin (our decode and
                                              re-encode of those files) and <dir>/ours/*.bin
                                              (records our code filled by the same rule) and
                                              compares them with its own. Exit status 1 on any
                                              mismatch.
"""
import os
import sys

if __name__ == "__main__":
    sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fill_rule  # noqa: E402

MODULES = ["chainedbft_pb2", "qchain_pb2", "event_pb2", "qendorser_pb2"]


if __name__ == "__main__":
    sys.exit(fill_rule.run(MODULES, sys.argv[2], sys.argv[3]))
