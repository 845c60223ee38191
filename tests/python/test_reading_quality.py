"""Mode 3 reads every shared page photo at least about as well as it does today.

A regression guard: each photo's character error rate may not rise above 1.2 times the figure
measured when the bound was set (bench/pages/bench_pages.py gives the same figures) plus 0.005,
so a change that makes any page read worse fails here, not only in the benchmark's medians.
"""
import concurrent.futures

import pytest

from character_error import cer
from conftest import PAGES, page_photos
from moduledriver import page_text

# Character error rate of mode 3 per photo, measured with OMP_THREAD_LIMIT=1.
FIGURES = {
    "d01_mg007": 0.006,
    "d02_mg046": 0.012,
    "d03_dr024": 0.009,
    "d04_dr036": 0.011,
    "d05_dr074": 0.031,
    "d06_dr100": 0.007,
    "d07_mg_ch2_twocol": 0.015,
    "d08_dr_ch1_bigprint": 0.001,
    "d09_mg012": 0.019,
    "d10_mg015": 0.134,
    "d11_mg019": 0.005,
    "d12_mg033": 0.021,
    "d13_mg038": 0.013,
    "d14_mg052": 0.163,
    "d15_mg061": 0.008,
    "d16_mg066": 0.028,
    "d17_dr030": 0.009,
    "d18_dr041": 0.069,
    "d19_dr055": 0.182,
    "d20_dr063": 0.047,
    "d21_dr088": 0.199,
    "d22_dr096": 0.054,
    "d23_dr110": 0.076,
    "d24_dr121": 0.113,
    "d25_dr133": 0.008,
    "d26_dr158": 0.033,
    "d27_dr176": 0.376,
    "d28_dr191": 0.018,
    "d29_dr205": 0.087,
    "d30_dr240": 0.217,
    "d31_dr255": 0.236,
    "d32_dr266": 0.151,
}


def bound(figure):
    return 1.2 * figure + 0.005


# The suite's own photos and the further photos of the same manuals beside them.
ALL_PHOTOS = page_photos() + sorted((PAGES.parent / "pages-more").glob("*.jpg"))
PHOTOS = [p for p in ALL_PHOTOS if p.stem in FIGURES]


@pytest.fixture(scope="module")
def texts():
    if not PHOTOS:
        pytest.skip("shared page photos not found")
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        return dict(zip(PHOTOS, pool.map(page_text, PHOTOS)))


def test_every_shared_photo_has_a_bound():
    if not ALL_PHOTOS:
        pytest.skip("shared page photos not found")
    assert sorted(p.stem for p in ALL_PHOTOS) == sorted(FIGURES)


@pytest.mark.parametrize("photo", PHOTOS, ids=[p.stem for p in PHOTOS])
def test_page_reads_no_worse_than_its_bound(texts, photo):
    truth = photo.with_suffix("").with_suffix(".gt.txt").read_text(encoding="utf-8")
    rate = cer(texts[photo], truth)
    assert rate <= bound(FIGURES[photo.stem]), (
        "%s: character error rate %.3f, bound %.3f" % (photo.stem, rate,
                                                        bound(FIGURES[photo.stem])))
