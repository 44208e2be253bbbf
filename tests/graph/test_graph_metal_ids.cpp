// The Metal-numbered libraries: the enum a consumer sees and the row sizes
// the library reports agree on the Metal ids.
#include <gtest/gtest.h>

#include "ggml.h"

TEST(MetalNumbering, IdsAndRowSizes) {
    static_assert(GGML_ORVIK_METAL_TYPE_IDS == 1, "built against the Metal-numbered library");
    struct Row {
        enum ggml_type type;
        int id;
        size_t bytes;
    };
    const Row rows[] = {{GGML_TYPE_TBQ3, 44, 56},
                        {GGML_TYPE_TURBO4, 45, 72},
                        {GGML_TYPE_QJL1_256, 46, 34},
                        {GGML_TYPE_Q4_POLAR, 47, 82},
                        {GGML_TYPE_TURBO3_TCQ, 48, 52}};
    for (const Row &r : rows) {
        EXPECT_EQ((int)r.type, r.id);
        EXPECT_EQ(ggml_row_size((enum ggml_type)r.id, 128), r.bytes);
    }
    // 43 is no type in this numbering.
    EXPECT_EQ(ggml_row_size((enum ggml_type)43, 128), 0u);
}
