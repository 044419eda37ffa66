# Starts one Swift server (proxy, account, container or object) with the
# configuration folder of a test: the servers' own launchers read
# /etc/swift/swift.conf before the configuration's swift_dir, a
# machine-wide file the tests must not need.
#   swift_server.py KIND CONF_FILE SWIFT_DIR
import sys

from swift.common import utils

kind, conf_file, swift_dir = sys.argv[1:4]
utils.set_swift_dir(swift_dir)

from swift.common.wsgi import run_wsgi  # noqa: E402

extra = {}
if kind == "object":
    from swift.obj import server

    extra["global_conf_callback"] = server.global_conf_callback
sys.exit(run_wsgi(conf_file, kind + "-server", **extra))
