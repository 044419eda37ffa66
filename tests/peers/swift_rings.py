# Builds the account, container and object rings of a test's store in one
# process: one device each on 127.0.0.1, one replica. The ring builder's
# command line took a process per step, nine a start, and each spent most of
# its time importing the library.
#   swift_rings.py SWIFT_DIR ACCOUNT_PORT CONTAINER_PORT OBJECT_PORT
import sys

from swift.common.ring import RingBuilder

swift_dir = sys.argv[1]
for name, port in zip(("account", "container", "object"), sys.argv[2:5]):
    builder = RingBuilder(0, 1, 1)
    builder.add_dev({"region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port),
                     "device": "d1", "weight": 1})
    builder.rebalance()
    builder.get_ring().save(swift_dir + "/" + name + ".ring.gz")
