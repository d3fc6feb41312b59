#!/usr/bin/python3
"""Parameter recovery for the anchoring-and-adjustment model on a Dask cluster.

The same fit as fit_anchoring.py; the runs go to a Dask cluster instead of
local worker processes. Without --scheduler the example starts a
LocalCluster of worker processes on 127.0.0.1; with --scheduler
tcp://host:8786 it uses a running cluster, whose workers need the kit
installed (pip install ./clients/python) and a wendrick4 they can find
(WENDRICK_BIN in their environment, or the build tree).

    /usr/bin/python3 examples/fit_anchoring_dask.py --quick
    /usr/bin/python3 examples/fit_anchoring_dask.py --scheduler tcp://127.0.0.1:8786
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fit_anchoring import options, recover  # noqa: E402

import wendrick  # noqa: E402


def extra(ap):
    ap.add_argument("--scheduler", help="address of a running Dask scheduler (default: start a LocalCluster)")
    ap.add_argument("--dask-workers", type=int, default=2, help="worker processes of the LocalCluster")


def main(argv=None):
    args = options(__doc__.split("\n\n")[0], argv, extra)
    import distributed

    try:
        if args.binary is None:
            # The LocalCluster's workers inherit this; remote workers find their own.
            os.environ.setdefault("WENDRICK_BIN", os.path.dirname(wendrick.find_program()))
        if args.scheduler:
            recover(args, scheduler=args.scheduler)
        else:
            with distributed.LocalCluster(n_workers=args.dask_workers, threads_per_worker=1, processes=True,
                                          host="127.0.0.1", dashboard_address=None) as cluster, \
                    distributed.Client(cluster) as client:
                print("Dask cluster %s with %d workers" % (cluster.scheduler_address, len(client.nthreads())))
                recover(args, scheduler=client)
    except (wendrick.WendrickError, ValueError, OSError) as e:
        print("fit_anchoring_dask: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
