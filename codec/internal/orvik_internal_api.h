/*
 * orvik_internal_api.h - how the codec's internal interface (the headers of
 * codec/internal) is linked.
 *
 * One copy of the codec serves a whole process: the shared liborvik_codec
 * that the tensor layer, the cache, the Python module, the tools and the
 * tests all link. Its public names (orvik_codec.h, orvik_formats.h) carry the
 * version node ORVIK_CODEC_<soversion>; the names declared here with
 * ORVIK_CODEC_INTERNAL carry a node named after the exact project version
 * (ORVIK_CODEC_INTERNAL_<version>, written by codec/CMakeLists.txt from these
 * headers), so a library of this tree refuses to load beside a codec of
 * another build instead of calling an interface that has changed. These
 * headers are never installed.
 *
 * The static archive, for programs that link the codec into themselves,
 * keeps the internal names hidden.
 */
#ifndef ORVIK_INTERNAL_API_H
#define ORVIK_INTERNAL_API_H

#if defined(__GNUC__) && defined(ORVIK_CODEC_EXPORT_INTERNAL)
#  define ORVIK_CODEC_INTERNAL __attribute__((visibility("default")))
#elif defined(__GNUC__) && defined(ORVIK_CODEC_BUILDING)
#  define ORVIK_CODEC_INTERNAL __attribute__((visibility("hidden")))
#else
#  define ORVIK_CODEC_INTERNAL
#endif

#endif /* ORVIK_INTERNAL_API_H */
