"""The kit's build step beside pyproject.toml: an installed kit (pip install
./clients/python) records the checkout it was installed from in
wendrick/_install.json, so that find_program() and find_engine() look in that
checkout's build trees from any folder. Everything else is in pyproject.toml."""

import json
import os

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.normpath(os.path.join(HERE, "..", ".."))


class BuildPyWithCheckout(build_py):
    def run(self):
        super().run()
        if os.path.isdir(os.path.join(CHECKOUT, "clients", "python")):
            target = os.path.join(self.build_lib, "wendrick", "_install.json")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w") as f:
                json.dump({"checkout": CHECKOUT}, f)
                f.write("\n")


setup(cmdclass={"build_py": BuildPyWithCheckout})
