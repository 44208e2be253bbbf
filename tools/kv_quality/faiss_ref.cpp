// FAISS scalar quantisers as outside reference points. Compiled only when the
// build found FAISS (KVQ_HAVE_FAISS); otherwise the stubs report it missing.
#include "kv_quality.h"

#include "orvik_codec.h"

#ifdef KVQ_HAVE_FAISS
#  include <faiss/impl/ScalarQuantizer.h>
#endif

namespace kvq {

#ifdef KVQ_HAVE_FAISS

bool faiss_available() { return true; }

bool faiss_sq_roundtrip(int bits, const float *x, std::size_t n, float *out, std::size_t *code_bytes) {
    return faiss_sq_train_apply(bits, x, n, x, n, out, code_bytes);
}

bool faiss_sq_train_apply(int bits, const float *train, std::size_t n_train, const float *x, std::size_t n, float *out,
                          std::size_t *code_bytes) {
    if ((bits != 4 && bits != 8) || n == 0 || n_train == 0) return false;
    // Default range statistic: per-dimension min/max over the training rows.
    faiss::ScalarQuantizer sq(ORVIK_HEAD_DIM,
                              bits == 4 ? faiss::ScalarQuantizer::QT_4bit : faiss::ScalarQuantizer::QT_8bit);
    sq.train(n_train, train);
    std::vector<uint8_t> codes(n * sq.code_size);
    sq.compute_codes(x, codes.data(), n);
    sq.decode(codes.data(), out, n);
    *code_bytes = sq.code_size;
    return true;
}

#else

bool faiss_available() { return false; }

bool faiss_sq_roundtrip(int, const float *, std::size_t, float *, std::size_t *) { return false; }

bool faiss_sq_train_apply(int, const float *, std::size_t, const float *, std::size_t, float *, std::size_t *) {
    return false;
}

#endif

}  // namespace kvq
