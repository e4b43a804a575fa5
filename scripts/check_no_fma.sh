#!/usr/bin/env bash
# A fused multiply-add rounds once where a multiply then an add round twice: it keeps the
# bits only where the product is exact, a float times a float widened to double and summed
# in double (Note [exact fused multiply-add], kernels/dense.h), or where the opt-in fast
# precision asks for fused single-precision sums. The functions below are
# the only ones allowed to hold fused instructions (any vfmadd/vfmsub/vfnmadd/vfnmsub
# form); the script fails when one turns up in any other function of the engine's objects
# in the given build directory, and when an allowed function holds none (a list that no
# longer matches the code checks nothing).
set -euo pipefail
BUILD_DIR=${1:-build/native}

# object file (under the engine's object directory) and demangled function name, without
# its parameter list; one line each, with the reason.
ALLOWED=(
  # Double-summed projections: the widened weight times the widened input, summed in double.
  "kernels/dense.cpp.o void kavri::detail::rows_avx512<kavri::detail::OpsF64>"
  "kernels/dense.cpp.o void kavri::detail::tile_avx512<kavri::detail::OpsF64, 6, 4>"
  "kernels/dense.cpp.o void kavri::(anonymous namespace)::sums_f64_fma_avx2<1>"
  "kernels/dense.cpp.o void kavri::(anonymous namespace)::sums_f64_fma_avx2<4>"
  # Opt-in fast precision (Note [fast precision], kernels/precision.h): single-precision
  # sums fused by design, not bit-compatible with the exact kernels; the generic path's
  # std::fma gives the same bits.
  # (The exact single-precision forms of the same templates, OpsF32<false>, hold none.)
  "kernels/dense.cpp.o void kavri::detail::rows_avx512<kavri::detail::OpsF32<true> >"
  "kernels/dense.cpp.o void kavri::detail::tile_avx512<kavri::detail::OpsF32<true>, 6, 4>"
  "kernels/dense.cpp.o void kavri::(anonymous namespace)::tile_f32_fma_avx2<1>"
  "kernels/dense.cpp.o void kavri::(anonymous namespace)::tile_f32_fma_avx2<6>"
  # Attention scores and dP: widened queries times widened keys, widened values times the
  # widened output gradient, summed in double.
  "kernels/attention.cpp.o kavri::attention_kernels::(anonymous namespace)::products_f64_fma_avx2"
  "kernels/attention.cpp.o kavri::attention_kernels::(anonymous namespace)::products_f64_fma_avx512"
  # Opt-in fast attention (Note [fast attention], kernels/attention.h): the score, value and
  # gradient products fused in single precision by design; the generic path's std::fma
  # gives the same bits.
  "kernels/attention.cpp.o kavri::attention_kernels::(anonymous namespace)::fast_attend_avx2"
  "kernels/attention.cpp.o kavri::attention_kernels::(anonymous namespace)::fast_attend_avx512"
  "kernels/attention.cpp.o kavri::attention_kernels::(anonymous namespace)::fast_probabilities_avx2"
  "kernels/attention.cpp.o kavri::attention_kernels::(anonymous namespace)::fast_probabilities_avx512"
  "kernels/attention.cpp.o kavri::attention_kernels::(anonymous namespace)::fast_attention_grad_avx2"
  "kernels/attention.cpp.o kavri::attention_kernels::(anonymous namespace)::fast_attention_grad_avx512"
  # Opt-in fast GELU (Note [fast GELU], kernels/gelu.h): a float approximation whose
  # polynomials, exp reduction and exact square split are fused by design; the generic
  # path's std::fma gives the same bits.
  "kernels/gelu_fast.cpp.o kavri::detail::gelu_fast_avx2"
  "kernels/gelu_fast.cpp.o kavri::detail::gelu_with_slope_fast_avx2"
  "kernels/gelu_fast.cpp.o kavri::detail::gelu_fast_avx512"
  "kernels/gelu_fast.cpp.o kavri::detail::gelu_with_slope_fast_avx512"
)

root="$BUILD_DIR/CMakeFiles/kavri_engine.dir"
objects=$(find "$root" -name '*.o' | sort)
if [ -z "$objects" ]; then
  echo "check_no_fma: no engine objects under $BUILD_DIR" >&2
  exit 1
fi

# "object<TAB>function<TAB>count" for every function holding fused instructions.
found=$(for o in $objects; do
  rel=${o#"$root"/}
  objdump -d -C --no-show-raw-insn "$o" | awk -v obj="$rel" '
    /^[0-9a-f]+ <.*>:$/ {
      fn = $0
      sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn)
      sub(/ \[clone [^]]*\]$/, "", fn)
      # Drop the parameter list: the last balanced (...) group.
      depth = 0
      for (i = length(fn); i > 0; --i) {
        c = substr(fn, i, 1)
        if (c == ")") depth++
        else if (c == "(") { depth--; if (depth == 0) { fn = substr(fn, 1, i - 1); break } }
      }
      next
    }
    /\tvf(n?)m(add|sub)[0-9a-z]*/ { count[fn]++ }
    END { for (f in count) printf "%s\t%s\t%d\n", obj, f, count[f] }'
done)

status=0
declare -A seen=()
while IFS=$'\t' read -r obj fn count; do
  [ -z "$obj" ] && continue
  key="$obj $fn"
  allowed=0
  for entry in "${ALLOWED[@]}"; do
    if [ "$entry" = "$key" ]; then allowed=1; fi
  done
  if [ "$allowed" = 1 ]; then
    seen["$key"]=1
  else
    echo "check_no_fma: $count fused multiply-add instructions in $fn ($obj), which is not allowed to hold any" >&2
    status=1
  fi
done <<< "$found"

for entry in "${ALLOWED[@]}"; do
  if [ -z "${seen[$entry]+x}" ]; then
    echo "check_no_fma: the allowed function ${entry#* } ($(echo "$entry" | cut -d' ' -f1)) holds no fused multiply-add" >&2
    status=1
  fi
done

count=$(echo "$objects" | wc -l)
if [ "$status" = 0 ]; then
  echo "check_no_fma: fused multiply-adds only in the ${#ALLOWED[@]} allowed functions of $count engine objects"
fi
exit "$status"
