"""Release settings: the changelog names the version being built, the CI
workflows pass the linters, and cibuildwheel makes one abi3 build for each
platform and architecture."""

import importlib.metadata
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import veldra

ROOT = Path(__file__).resolve().parents[1]
WORKFLOWS = sorted((ROOT / ".github" / "workflows").glob("*.yml"))


def test_changelog_names_the_version_being_built():
    text = (ROOT / "CHANGELOG.md").read_text()
    sections = re.findall(r"^## \[([^\]]+)\](?: - (\d{4}-\d{2}-\d{2}))?$", text, re.M)
    assert sections[0] == ("Unreleased", "")
    version, date = sections[1]
    assert date, "a released version has its date"
    assert version == importlib.metadata.version("veldra") == veldra.__version__


def tool(name):
    """The command `name` installed beside this interpreter, or on the PATH."""
    found = shutil.which(name, path=sysconfig.get_path("scripts")) or shutil.which(name)
    if found is None:
        pytest.skip(f"needs {name}")
    return found


@pytest.mark.slow
@pytest.mark.parametrize("workflow", WORKFLOWS, ids=[w.name for w in WORKFLOWS])
def test_workflow_passes_the_linters(workflow):
    schema = subprocess.run([tool("check-jsonschema"), "--builtin-schema", "vendor.github-workflows", str(workflow)],
                            capture_output=True, text=True)
    assert schema.returncode == 0, schema.stdout + schema.stderr
    # Pinned actions, least permissions, no credentials left in the checkout,
    # no expression expanded into a shell script.
    audit = subprocess.run([tool("zizmor"), "--offline", "--no-progress", str(workflow)], capture_output=True, text=True)
    assert audit.returncode == 0, audit.stdout + audit.stderr


@pytest.mark.slow
@pytest.mark.parametrize("platform, builds", [
    ("linux", {"cp310-manylinux_x86_64", "cp310-manylinux_aarch64", "cp310-musllinux_x86_64",
               "cp310-musllinux_aarch64"}),
    ("macos", {"cp310-macosx_x86_64", "cp310-macosx_arm64"}),
    ("windows", {"cp310-win_amd64"}),
])
def test_cibuildwheel_makes_one_abi3_build_per_platform(platform, builds):
    listed = subprocess.run([tool("cibuildwheel"), "--print-build-identifiers", "--platform", platform],
                            capture_output=True, text=True, cwd=ROOT)
    assert listed.returncode == 0, listed.stderr
    assert set(listed.stdout.split()) == builds
