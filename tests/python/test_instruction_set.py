"""The instruction-set choice seen from Python: KAVRI_ISA lowers it for the whole process,
never above the processor's best, refuses unknown names at import, and every set gives the
same bits for a whole model's forward and backward pass."""

import os
import subprocess
import sys

import _zazeduru as z

ORDER = ["generic", "sse2", "avx2", "avx512"]

# A child process: the set it runs with, then the bits of a small model's loss and of
# every parameter gradient after one backward pass.
CHILD = r"""
import struct
import _zazeduru as z
model = z.LanguageModel(40, 24, 16, 4, 48, 2, True)
tokens = z.tensor([(i * 7 + 3) % 40 for i in range(3 * 16)]).reshape([3, 16])
logits = model.forward(tokens)
z.sum(logits).backward()
words = [struct.unpack("<I", struct.pack("<f", v))[0] for v in z.flatten(logits).tolist()]
for p in model.parameters():
    words += [struct.unpack("<I", struct.pack("<f", v))[0] for v in z.flatten(p.grad()).tolist()]
print(z.instruction_set())
print(hash(tuple(words)), len(words))
"""


def run_child(isa):
    env = {k: v for k, v in os.environ.items() if k != "KAVRI_ISA"}
    if isa is not None:
        env["KAVRI_ISA"] = isa
    return subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True)


def test_this_process_runs_the_set_the_environment_allows():
    chosen = z.instruction_set()
    assert chosen in ORDER
    forced = os.environ.get("KAVRI_ISA", "").lower()
    if forced:
        assert ORDER.index(chosen) <= ORDER.index(forced)


def test_every_set_gives_the_same_model_bits():
    best = run_child(None)
    assert best.returncode == 0, best.stderr
    best_isa, best_bits = best.stdout.split("\n")[:2]
    results = {}
    for isa in ORDER:
        child = run_child(isa.upper() if isa == "avx2" else isa)
        assert child.returncode == 0, child.stderr
        got_isa, got_bits = child.stdout.split("\n")[:2]
        # Lowered to the request, or to the processor's best when that is lower.
        assert got_isa == ORDER[min(ORDER.index(isa), ORDER.index(best_isa))], (isa, got_isa, best_isa)
        results[isa] = got_bits
    assert set(results.values()) == {best_bits}, results


def test_unknown_setting_fails_the_import_with_its_message():
    child = run_child("avx1024")
    assert child.returncode != 0
    assert "ImportError" in child.stderr
    assert 'KAVRI_ISA: unknown instruction set "avx1024" (expected generic, sse2, avx2 or avx512)' in child.stderr
