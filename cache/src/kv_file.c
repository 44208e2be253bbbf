/* Cache files: a versioned header and two sections (the key rows, then the
 * value rows), each followed by its CRC32C; written atomically, read with
 * every field and byte checked.
 *
 * Layout (version 1, every field little-endian):
 *   header, 72 bytes:
 *     0  8  magic "ORVIKKVC"
 *     8  4  version (1)
 *    12  4  header bytes (72)
 *    16  4  head size (128)
 *    20  4  KV heads
 *    24  4  key format id        28  4  value format id
 *    32  4  key row bytes        36  4  value row bytes
 *    40  8  tokens stored        48  8  capacity in tokens
 *    56  8  QJL projection seed (QJL keys; 0 otherwise)
 *    64  4  flags (0)
 *    68  4  CRC32C of bytes 0..67
 *   keys:   KV heads x tokens rows, head after head, token after token; CRC32C
 *   values: the same for the value rows; CRC32C
 * Nothing follows the last CRC. */
#include "crc32c.h"
#include "kv_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Exactly 8 characters are copied and compared, so the literal's terminating NUL never reaches the
   file. A magic of another length would shift every header offset written below. */
#define KV_FILE_MAGIC "ORVIKKVC"
/* The loader accepts only this exact number. A layout change needs a new value here, or older
   readers would misread the fields instead of refusing the file. */
#define KV_FILE_VERSION 1u
#define KV_HEADER_BYTES 72u

/* Shifting writes the lowest byte first whatever the host's byte order, so files move between
   machines: 72 is stored as 48 00 00 00 in hex. Writing byte by byte also means p needs no
   alignment. */
static void put32(uint8_t * p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static void put64(uint8_t * p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
/* Inverse of put32. It starts from the last byte, the most significant, and shifts each earlier
   one in below it, so 48 00 00 00 gives 72 again. */
static uint32_t get32(const uint8_t * p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
static uint64_t get64(const uint8_t * p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

/* Builds the header in memory from the cache's current state. The token count comes from
   c->n_tokens, which write_section reads again later, so the cache must not gain or lose tokens
   during a save; otherwise the sections would not match the header. */
static void encode_header(const orvik_kv_cache * c, uint8_t h[KV_HEADER_BYTES]) {
    memset(h, 0, KV_HEADER_BYTES);
    memcpy(h, KV_FILE_MAGIC, 8);
    put32(h + 8, KV_FILE_VERSION);
    put32(h + 12, KV_HEADER_BYTES);
    put32(h + 16, ORVIK_KV_HEAD_DIM);
    put32(h + 20, (uint32_t)c->n_kv_heads);
    put32(h + 24, c->kf->file_id);
    put32(h + 28, c->vf->file_id);
    put32(h + 32, c->kf->row_bytes);
    put32(h + 36, c->vf->row_bytes);
    put64(h + 40, (uint64_t)c->n_tokens);
    put64(h + 48, (uint64_t)c->capacity);
    /* Sketched keys are only usable with the projection that made them, so the seed travels with
       the file. Every other key format must store 0, because load_from rejects a nonzero seed
       there as corrupt. */
    put64(h + 56, strcmp(c->kf->name, "qjl") == 0 ? kv_qjl_seed() : 0);
    put32(h + 64, 0);
    /* This must stay the last write: the CRC covers bytes 0..67, so any field set after it would
       make the header fail its check on load. */
    put32(h + 68, crc32c_update(0, h, 68));
}

/* The casts widen to 64 bits before multiplying, so large caches do not wrap at 32 bits. For
   example, 2 heads x 3 tokens x 128 bytes is 768. The section's own 4 CRC bytes are not included;
   callers add them. */
static uint64_t section_bytes(int32_t kv, int64_t n_tokens, uint32_t row_bytes) {
    return (uint64_t)kv * (uint64_t)n_tokens * row_bytes;
}

/* Gives the exact size a save would produce now, by the same sum load_from uses as its expected
   size. An empty cache still takes 72 + 4 + 4 = 80 bytes. A NULL cache gives 0, which no real
   cache can. */
uint64_t orvik_kv_cache_file_bytes(const orvik_kv_cache * c) {
    if (!c) return 0;
    return KV_HEADER_BYTES + section_bytes(c->n_kv_heads, c->n_tokens, c->kf->row_bytes) + 4 +
           section_bytes(c->n_kv_heads, c->n_tokens, c->vf->row_bytes) + 4;
}

/* ------------------------------------------------------------------------ */
/* Save                                                                     */
/* ------------------------------------------------------------------------ */

static int write_all(int fd, const void * data, size_t n) {
    const uint8_t * p = data;
    while (n > 0) {
        /* Capped at 1 GiB a call because the kernel limits the size of one transfer, and a larger
           section has to be split anyway. */
        size_t chunk = n < ((size_t)1 << 30) ? n : ((size_t)1 << 30);
        ssize_t w = write(fd, p, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        /* No progress without an error would loop forever, so it is turned into EIO. */
        if (w == 0) return EIO;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Writes one section (every head's rows, then the CRC); 0 or an errno. */
static int write_section(int fd, const orvik_kv_cache * c, bool values) {
    const uint32_t rb = values ? c->vf->row_bytes : c->kf->row_bytes;
    const size_t n = (size_t)c->n_tokens * rb;
    uint32_t crc = 0;
    /* One running CRC spans all heads, so the head order here must match read_section. With no
       tokens the loop is skipped, no row address is asked for, and the stored CRC is the starting
       value 0. */
    for (int32_t h = 0; h < c->n_kv_heads && n > 0; h++) {
        /* The address of token 0 stands for the whole head: its n_tokens rows are written as one
           contiguous block. */
        const uint8_t * rows = values ? kv_value_row(c, h, 0) : kv_key_row(c, h, 0);
        crc = crc32c_update(crc, rows, n);
        int e = write_all(fd, rows, n);
        if (e) return e;
    }
    uint8_t b[4];
    put32(b, crc);
    return write_all(fd, b, 4);
}

/* Writes header, keys and values to a temporary file, flushes it, then renames it over path. Until
   the rename succeeds the destination is untouched, so readers see either the old file or the
   complete new one. */
orvik_kv_status orvik_kv_cache_save(const orvik_kv_cache * cc, const char * path) {
    orvik_kv_cache * c = (orvik_kv_cache *)cc; /* only its message changes */
    if (!c) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_save: cache is NULL");
    if (!path || !*path) return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "save: no path");

    /* The temporary file lies in the destination's directory, so the rename
     * stays within one file system and is atomic. */
    const size_t plen = strlen(path);
    /* The suffix needs at most 37 bytes: ".tmp.", a 20-character pid, a dot, a 10-digit counter
       and the NUL. 48 leaves room to spare. */
    char * tmp = malloc(plen + 48);
    char * dir = malloc(plen + 2);
    if (!tmp || !dir) {
        free(tmp);
        free(dir);
        return kv_fail(c, ORVIK_KV_ERR_MEMORY, "save: out of memory");
    }
    memcpy(dir, path, plen + 1);
    /* Derives the directory to flush after the rename: "a/b.kv" gives "a", "/b.kv" gives "/", and
       a bare "b.kv" gives ".". The root case keeps its slash, since cutting there would leave an
       empty path. */
    char * slash = strrchr(dir, '/');
    if (!slash) strcpy(dir, ".");
    else if (slash == dir) dir[1] = '\0';
    else *slash = '\0';

    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        static _Atomic unsigned counter;
        /* The pid separates processes and the shared atomic counter separates threads and
           successive attempts, so concurrent saves to one path do not share a temporary file. */
        snprintf(tmp, plen + 48, "%s.tmp.%ld.%u", path, (long)getpid(), counter++);
        /* O_EXCL refuses a name that already exists, such as a leftover from a crashed process.
           Only that case is retried with the next counter value; any other error would recur, so
           it ends the loop. */
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int e = errno;
        orvik_kv_status st =
            kv_fail(c, ORVIK_KV_ERR_IO, "save: cannot create a temporary file beside '%s': %s", path, strerror(e));
        free(tmp);
        free(dir);
        return st;
    }

    uint8_t header[KV_HEADER_BYTES];
    encode_header(c, header);
    const char * step = "write";
    int e = write_all(fd, header, sizeof header);
    if (!e) e = write_section(fd, c, false);
    if (!e) e = write_section(fd, c, true);
    if (!e) {
        step = "flush";
        /* The data must reach the disk before the rename. In the other order, a crash could leave
           the final name pointing at a file whose contents were never stored. */
        if (fsync(fd) != 0) e = errno;
    }
    /* The close runs even after an earlier failure, so the descriptor is not leaked, but its error
       is recorded only if nothing failed before it. The message then names the first cause. */
    if (close(fd) != 0 && !e) {
        step = "close";
        e = errno;
    }
    if (!e) {
        step = "rename";
        if (rename(tmp, path) != 0) e = errno;
    }
    if (e) {
        unlink(tmp);
        orvik_kv_status st =
            kv_fail(c, ORVIK_KV_ERR_IO, "save to '%s' failed (%s): %s; the old file, if any, is unchanged", path, step,
                    strerror(e));
        free(tmp);
        free(dir);
        return st;
    }
    /* The rename is durable once the directory entry is on disk. */
    orvik_kv_status st = ORVIK_KV_OK;
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    /* By now the new file is already in place under path. An error here means only that the rename
       might not survive a crash, not that the save was undone. */
    if (dfd < 0 || fsync(dfd) != 0) {
        e = errno;
        st = kv_fail(c, ORVIK_KV_ERR_IO, "saved '%s' but cannot flush its directory '%s': %s", path, dir, strerror(e));
    }
    if (dfd >= 0) close(dfd);
    free(tmp);
    free(dir);
    return st;
}

/* ------------------------------------------------------------------------ */
/* Load                                                                     */
/* ------------------------------------------------------------------------ */

/* Bytes come from a file descriptor or from memory; either way nothing
 * past `size` is asked for. */
struct kv_src {
    /* Used only when mem is NULL; load_memory sets it to -1. */
    int fd;
    const uint8_t * mem;
    uint64_t size;
    /* Never exceeds size, which keeps the subtraction in src_read from wrapping. */
    uint64_t pos;
    /* How error messages refer to the source. It is borrowed, so it must outlive the load. */
    const char * name;
};

/* Copies exactly n bytes to dst and advances pos, or fails with a message saying which part, named
   by what, was cut short. On failure dst may be partly filled. c may be NULL, as it is while the
   header is read and no cache exists yet. */
static orvik_kv_status src_read(orvik_kv_cache * c, struct kv_src * s, void * dst, uint64_t n, const char * what) {
    /* Comparing with the remaining bytes, rather than testing pos + n against size, cannot
       overflow for a huge n. */
    if (n > s->size - s->pos) return kv_fail(c, ORVIK_KV_ERR_TRUNCATED, "%s ends inside the %s", s->name, what);
    if (s->mem) {
        memcpy(dst, s->mem + s->pos, (size_t)n);
        s->pos += n;
        return ORVIK_KV_OK;
    }
    uint8_t * p = dst;
    while (n > 0) {
        size_t chunk = n < ((uint64_t)1 << 30) ? (size_t)n : ((size_t)1 << 30);
        ssize_t r = read(s->fd, p, chunk);
        if (r < 0) {
            if (errno == EINTR) continue;
            return kv_fail(c, ORVIK_KV_ERR_IO, "cannot read %s: %s", s->name, strerror(errno));
        }
        /* The size was taken before reading began, so end of file inside that range means the file
           became shorter in the meantime. */
        if (r == 0)
            return kv_fail(c, ORVIK_KV_ERR_TRUNCATED, "%s ends inside the %s (it shrank while read)", s->name, what);
        p += r;
        n -= (uint64_t)r;
        s->pos += (uint64_t)r;
    }
    return ORVIK_KV_OK;
}

/* Reads one section into the cache's regions and checks its CRC. */
static orvik_kv_status read_section(orvik_kv_cache * c, struct kv_src * s, bool values) {
    const char * what = values ? "value section" : "key section";
    const uint32_t rb = values ? c->vf->row_bytes : c->kf->row_bytes;
    const uint64_t n = (uint64_t)c->n_tokens * rb;
    uint32_t crc = 0;
    for (int32_t h = 0; h < c->n_kv_heads && n > 0; h++) {
        uint8_t * rows = values ? kv_value_row(c, h, 0) : kv_key_row(c, h, 0);
        orvik_kv_status st = src_read(c, s, rows, n, what);
        if (st != ORVIK_KV_OK) return st;
        crc = crc32c_update(crc, rows, (size_t)n);
    }
    uint8_t b[4];
    orvik_kv_status st = src_read(c, s, b, 4, what);
    if (st != ORVIK_KV_OK) return st;
    if (get32(b) != crc)
        return kv_fail(c, ORVIK_KV_ERR_CHECKSUM, "%s: the %s fails its CRC32C (stored %08x, computed %08x)", s->name,
                       what, (unsigned)get32(b), (unsigned)crc);
    return ORVIK_KV_OK;
}

/* Shared by both loaders. It checks the whole header and the total size before creating a cache,
   then fills and verifies the sections. *out is set only on full success and stays NULL otherwise. */
static orvik_kv_status load_from(struct kv_src * s, int64_t capacity, int32_t n_threads, orvik_kv_cache ** out) {
    *out = NULL;
    if (capacity < 0)
        return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "load: capacity %lld must not be negative", (long long)capacity);
    uint8_t h[KV_HEADER_BYTES];
    /* A short source is read as far as it goes, so the checks below can tell a foreign file from a
       cut-off cache. Until have reaches 72, the rest of h is uninitialised and must not be looked
       at. */
    const uint64_t have = s->size < KV_HEADER_BYTES ? s->size : KV_HEADER_BYTES;
    orvik_kv_status st = src_read(NULL, s, h, have, "header");
    if (st != ORVIK_KV_OK) return st;
    /* Magic, then version, then the header's CRC: an unknown version may
     * lay its header out differently, so its CRC cannot be checked here. */
    if (memcmp(h, KV_FILE_MAGIC, have < 8 ? (size_t)have : 8) != 0)
        return kv_fail(NULL, ORVIK_KV_ERR_NOT_A_CACHE,
                       "%s is not an orvik cache file (no \"" KV_FILE_MAGIC "\" at its start)", s->name);
    /* A file shorter than the magic but matching it so far, such as the 5 bytes "ORVIK", passes
       the comparison above and is reported here as truncated. 12 bytes are the least that contain
       the version field. */
    if (have < 12)
        return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s ends inside the header (%llu bytes)", s->name,
                       (unsigned long long)have);
    const uint32_t version = get32(h + 8);
    if (version != KV_FILE_VERSION)
        return kv_fail(NULL, ORVIK_KV_ERR_VERSION, "%s is a version %u cache file; this build reads version %u",
                       s->name, (unsigned)version, KV_FILE_VERSION);
    if (have < KV_HEADER_BYTES)
        return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s ends inside the header (%llu of %u bytes)", s->name,
                       (unsigned long long)have, KV_HEADER_BYTES);
    if (get32(h + 68) != crc32c_update(0, h, 68))
        return kv_fail(NULL, ORVIK_KV_ERR_CHECKSUM, "%s: the header fails its CRC32C", s->name);

    const uint32_t hbytes = get32(h + 12), head_dim = get32(h + 16), kv = get32(h + 20);
    const uint32_t kid = get32(h + 24), vid = get32(h + 28), krb = get32(h + 32), vrb = get32(h + 36);
    const uint64_t n_tokens = get64(h + 40), cap = get64(h + 48), seed = get64(h + 56);
    const uint32_t flags = get32(h + 64);
    if (hbytes != KV_HEADER_BYTES)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: a version 1 header is %u bytes, not %u", s->name,
                       KV_HEADER_BYTES, (unsigned)hbytes);
    if (flags != 0)
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED, "%s sets header flags 0x%x this build does not know", s->name,
                       (unsigned)flags);
    if (head_dim != ORVIK_KV_HEAD_DIM)
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED, "%s holds rows of %u values; this build handles %d", s->name,
                       (unsigned)head_dim, ORVIK_KV_HEAD_DIM);
    const struct kv_format * kf = kv_format_by_file_id(kid);
    const struct kv_format * vf = kv_format_by_file_id(vid);
    /* An id can be known and still be wrong for this role: a format without key support is refused
       for keys, and the next check does the same for values. */
    if (!kf || !kf->key)
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED, "%s: key format id %u is not a key format this build has",
                       s->name, (unsigned)kid);
    if (!vf || !vf->value)
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED, "%s: value format id %u is not a value format this build has",
                       s->name, (unsigned)vid);
    /* The row sizes follow from the formats, so a mismatch means the header contradicts itself.
       From here on, krb and vrb equal the sizes the cache regions are read with. */
    if (krb != kf->row_bytes || vrb != vf->row_bytes)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: row sizes %u and %u do not match %s (%u) and %s (%u)", s->name,
                       (unsigned)krb, (unsigned)vrb, kf->name, (unsigned)kf->row_bytes, vf->name,
                       (unsigned)vf->row_bytes);
    const bool qjl = strcmp(kf->name, "qjl") == 0;
    if (qjl && seed != kv_qjl_seed())
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED,
                       "%s: its QJL keys were sketched with projection seed 0x%llx; this build attends with 0x%llx",
                       s->name, (unsigned long long)seed, (unsigned long long)kv_qjl_seed());
    if (!qjl && seed != 0)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s records a QJL seed for %s keys", s->name, kf->name);
    /* This range check is also what makes the later casts of kv to int32_t lossless. */
    if (kv < 1 || kv > KV_MAX_KV_HEADS)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: %u KV heads (1..%d)", s->name, (unsigned)kv, KV_MAX_KV_HEADS);
    if (cap < 1 || cap > (uint64_t)KV_MAX_CAPACITY || n_tokens > cap)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: %llu tokens stored with a capacity of %llu", s->name,
                       (unsigned long long)n_tokens, (unsigned long long)cap);
    /* n_tokens <= 2^32, kv <= 2^12, rows <= 256 bytes: no overflow. */
    const uint64_t expect = KV_HEADER_BYTES + section_bytes((int32_t)kv, (int64_t)n_tokens, krb) + 4 +
                            section_bytes((int32_t)kv, (int64_t)n_tokens, vrb) + 4;
    /* The size must match exactly, and it is compared before any cache is allocated, so a header
       claiming more rows than the source holds is refused without reserving memory for them. */
    if (s->size < expect)
        return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s is truncated: %llu bytes of the %llu its header describes",
                       s->name, (unsigned long long)s->size, (unsigned long long)expect);
    if (s->size > expect)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s has %llu bytes past the end of the cache it describes", s->name,
                       (unsigned long long)(s->size - expect));
    /* Zero means the capacity recorded in the file. For 500 tokens stored with capacity 1000,
       passing 0 gives 1000, passing 600 gives 600, and passing 400 is refused because the tokens
       would not fit. */
    const int64_t want_cap = capacity ? capacity : (int64_t)cap;
    if ((uint64_t)want_cap < n_tokens)
        return kv_fail(NULL, ORVIK_KV_ERR_CAPACITY, "load with capacity %lld: %s holds %llu tokens",
                       (long long)want_cap, s->name, (unsigned long long)n_tokens);

    orvik_kv_cache * c;
    st = kv_cache_new(kf, vf, (int32_t)kv, want_cap, n_threads, &c);
    if (st != ORVIK_KV_OK) return st;
    /* Commits the rows for all stored tokens before read_section writes into them. */
    st = kv_commit(c, (int64_t)n_tokens);
    if (st == ORVIK_KV_OK) {
        c->n_tokens = (int64_t)n_tokens; /* the rows are filled before the cache is handed out */
        st = read_section(c, s, false);
    }
    if (st == ORVIK_KV_OK) st = read_section(c, s, true);
    if (st != ORVIK_KV_OK) {
        /* The half-filled cache is released here, so the caller never has to free anything after a
           failed load. */
        orvik_kv_cache_free(c);
        return st; /* the thread's message is already set */
    }
    *out = c;
    return ORVIK_KV_OK;
}

/* Opens the file, wraps it in a kv_src and closes it again whatever load_from returns. On success
   the caller owns *out; on failure it is NULL. */
orvik_kv_status orvik_kv_cache_load(const char * path, int64_t capacity, int32_t n_threads, orvik_kv_cache ** out) {
    if (!out) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_load: out is NULL");
    *out = NULL;
    if (!path || !*path) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "load: no path");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kv_fail(NULL, ORVIK_KV_ERR_IO, "cannot open '%s': %s", path, strerror(errno));
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        int e = S_ISREG(sb.st_mode) ? errno : EINVAL;
        close(fd);
        return kv_fail(NULL, ORVIK_KV_ERR_IO, "cannot read '%s': %s", path,
                       e == EINVAL ? "not a regular file" : strerror(e));
    }
    /* Used only in messages, so a very long path is simply cut by snprintf; the file was opened
       through the full path. */
    char name[300];
    snprintf(name, sizeof name, "'%s'", path);
    /* The size from fstat is fixed for the whole load: bytes appended later are not seen. */
    struct kv_src s = {fd, NULL, (uint64_t)sb.st_size, 0, name};
    orvik_kv_status st = load_from(&s, capacity, n_threads, out);
    close(fd);
    return st;
}

orvik_kv_status orvik_kv_cache_load_memory(const void * data, size_t size, int64_t capacity, int32_t n_threads,
                                           orvik_kv_cache ** out) {
    if (!out) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_load_memory: out is NULL");
    *out = NULL;
    /* NULL is accepted only with size 0, which then fails in load_from as a truncated header
       rather than as a bad argument. */
    if (!data && size) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "load_memory: data is NULL");
    /* The substitute pointer keeps mem non-NULL for an empty image, because src_read treats a NULL
       mem as a request to read from fd. The data is borrowed and its rows are copied into the
       cache, so the caller may release the buffer after the call. */
    struct kv_src s = {-1, data ? data : (const void *)"", (uint64_t)size, 0, "the cache image"};
    return load_from(&s, capacity, n_threads, out);
}
