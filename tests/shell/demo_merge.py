"""Merges a reflection file of the demo in point group mmm with cctbx and prints its R-merge
and CC1/2 on one line. Usage: python3 demo_merge.py demo.hkl

The file's first 32 columns are h, k, l, I, sigma and the batch (3I4, 2F8, I4); the columns
after them are left out so that the toolkit's reader sees the plain form.
"""
import io
import sys

from cctbx import crystal
from iotbx.shelx import hklf


def main(path):
    lines = []
    with open(path) as f:
        for line in f:
            if line.startswith("!") or len(line.rstrip("\n")) < 28:
                continue
            lines.append(line[:32].rstrip() + "\n")
    lines.append("   0   0   0    0.00    0.00   0\n")
    reader = hklf.reader(file_object=io.StringIO("".join(lines)))
    symmetry = crystal.symmetry(unit_cell=(8.5, 10.2, 12.7, 90, 90, 90),
                                space_group_symbol="P 2 2 2")
    # every observation kept: the toolkit merges them below
    try:
        arrays = reader.as_miller_arrays(crystal_symmetry=symmetry, merge_equivalents=False)
    except TypeError:
        arrays = reader.as_miller_arrays(crystal_symmetry=symmetry)
    intensities = arrays[0].set_observation_type_xray_intensity()
    intensities = intensities.customized_copy(anomalous_flag=False).map_to_asu()
    merged = intensities.merge_equivalents(use_internal_variance=False)
    r_merge = merged.r_merge() if hasattr(merged, "r_merge") else merged.r_linear()
    print("%.6f %.6f" % (r_merge, intensities.cc_one_half()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
