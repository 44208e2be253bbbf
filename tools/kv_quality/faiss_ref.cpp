// FAISS scalar quantisers as outside reference points. Compiled only when the
// build found FAISS (KVQ_HAVE_FAISS); otherwise the stubs report it missing.
#include "kv_quality.h"

#include "orvik_codec.h"

#ifdef KVQ_HAVE_FAISS
#include <faiss/impl/ScalarQuantizer.h>
#endif

namespace kvq {

#ifdef KVQ_HAVE_FAISS

bool faiss_available() { return true; }

bool faiss_sq_roundtrip(int bits, const float *x, std::size_t n, float *out, std::size_t *code_bytes) {
    if ((bits != 4 && bits != 8) || n == 0) return false;
    // Default range statistic: per-dimension min/max over the training rows.
    faiss::ScalarQuantizer sq(ORVIK_HEAD_DIM, bits == 4 ? faiss::ScalarQuantizer::QT_4bit
                                                        : faiss::ScalarQuantizer::QT_8bit);
    sq.train(n, x);
    std::vector<uint8_t> codes(n * sq.code_size);
    sq.compute_codes(x, codes.data(), n);
    sq.decode(codes.data(), out, n);
    *code_bytes = sq.code_size;
    return true;
}

#else

bool faiss_available() { return false; }

bool faiss_sq_roundtrip(int, const float *, std::size_t, float *, std::size_t *) { return false; }

#endif

}  // namespace kvq
