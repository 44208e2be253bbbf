/* Cache files: a versioned header and the sections (the key rows, the value
 * rows and, in version 2, the recent window's float rows), each followed by
 * its CRC32C; written atomically, read with every field and byte checked.
 *
 * Layout (every field little-endian):
 *   header, 72 bytes (version 1) or 88 bytes (version 2):
 *     0  8  magic "ORVIKKVC"
 *     8  4  version (1: head size 128 and no window; 2 otherwise)
 *    12  4  header bytes (72 or 88)
 *    16  4  head size
 *    20  4  KV heads
 *    24  4  key format id        28  4  value format id
 *    32  4  key row bytes        36  4  value row bytes (of one head_dim row)
 *    40  8  tokens held (stored and window)
 *    48  8  capacity in tokens
 *    56  8  QJL projection seed (QJL keys; 0 otherwise)
 *    64  4  flags (0)
 *   version 1:
 *    68  4  CRC32C of bytes 0..67
 *   version 2:
 *    68  4  recent window (tokens)
 *    72  8  tokens in the window (the newest ones)
 *    80  4  zero
 *    84  4  CRC32C of bytes 0..83
 *   keys:   KV heads x stored tokens rows, head after head, token after token; CRC32C
 *   values: the same for the value rows; CRC32C
 *   window (version 2): every head's window key rows (head_dim floats each,
 *           oldest first), then every head's window value rows; one CRC32C
 * Nothing follows the last CRC. */
#include "crc32c.h"
#include "kv_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef NAME_MAX
#  define NAME_MAX 255
#endif

#define KV_FILE_MAGIC "ORVIKKVC"
#define KV_HEADER_V1 72u
#define KV_HEADER_V2 88u

/* Version 1 where it can say everything (head size 128, no window), so
 * that older readers keep reading those files. */
static uint32_t file_version(const orvik_kv_cache * c) {
    return c->head_dim == ORVIK_KV_HEAD_DIM && c->recent == 0 ? 1u : 2u;
}

static uint32_t encode_header(const orvik_kv_cache * c, uint8_t h[KV_HEADER_V2]) {
    const uint32_t version = file_version(c);
    const uint32_t hb = version == 1 ? KV_HEADER_V1 : KV_HEADER_V2;
    memset(h, 0, KV_HEADER_V2);
    memcpy(h, KV_FILE_MAGIC, 8);
    put32(h + 8, version);
    put32(h + 12, hb);
    put32(h + 16, (uint32_t)c->head_dim);
    put32(h + 20, (uint32_t)c->n_kv_heads);
    put32(h + 24, c->kf->file_id);
    put32(h + 28, c->vf->file_id);
    put32(h + 32, c->krb);
    put32(h + 36, c->vrb);
    put64(h + 40, (uint64_t)c->n_tokens);
    put64(h + 48, (uint64_t)c->capacity);
    put64(h + 56, c->kf->sketched ? kv_qjl_seed() : 0);
    put32(h + 64, 0);
    if (version == 2) {
        put32(h + 68, (uint32_t)c->recent);
        put64(h + 72, (uint64_t)(c->n_tokens - c->n_stored));
        put32(h + 80, 0);
    }
    put32(h + hb - 4, crc32c_update(0, h, hb - 4));
    return hb;
}

/* The casts widen to 64 bits before multiplying, so large caches do not wrap at 32 bits. For
   example, 2 heads x 3 tokens x 128 bytes is 768. The section's own 4 CRC bytes are not included;
   callers add them. */
static uint64_t section_bytes(int32_t kv, int64_t n_tokens, uint32_t row_bytes) {
    return (uint64_t)kv * (uint64_t)n_tokens * row_bytes;
}

uint64_t kv_layer_image_bytes(const orvik_kv_cache * c) {
    const int64_t n_win = c->n_tokens - c->n_stored;
    uint64_t b = (file_version(c) == 1 ? KV_HEADER_V1 : KV_HEADER_V2) +
                 section_bytes(c->n_kv_heads, c->n_stored, c->krb) + 4 +
                 section_bytes(c->n_kv_heads, c->n_stored, c->vrb) + 4;
    if (file_version(c) == 2) b += 2 * section_bytes(c->n_kv_heads, n_win, (uint32_t)c->head_dim * 4) + 4;
    return b;
}

uint64_t orvik_kv_cache_file_bytes(const orvik_kv_cache * c) { return c ? kv_layer_image_bytes(c) : 0; }

/* ------------------------------------------------------------------------ */
/* Save                                                                     */
/* ------------------------------------------------------------------------ */

int kv_write_all(int fd, const void * data, size_t n) {
    const uint8_t * p = data;
    while (n > 0) {
        size_t chunk = n < ((size_t)1 << 30) ? n : ((size_t)1 << 30);
        ssize_t w = write(fd, p, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Writes one section (every head's n bytes from first, heads stride bytes
 * apart, then the CRC); 0 or an errno. */
static int write_section(int fd, const uint8_t * first, size_t stride, int32_t heads, size_t n, uint32_t * crc_io,
                         bool end) {
    uint32_t crc = *crc_io;
    for (int32_t h = 0; h < heads && n > 0; h++) {
        const uint8_t * rows = first + (size_t)h * stride;
        crc = crc32c_update(crc, rows, n);
        int e = kv_write_all(fd, rows, n);
        if (e) return e;
    }
    *crc_io = crc;
    if (!end) return 0;
    uint8_t b[4];
    put32(b, crc);
    return kv_write_all(fd, b, 4);
}

int kv_layer_write(int fd, const orvik_kv_cache * c) {
    uint8_t header[KV_HEADER_V2];
    const uint32_t hb = encode_header(c, header);
    int e = kv_write_all(fd, header, hb);
    uint32_t crc = 0;
    if (!e) e = write_section(fd, c->base, c->k_stride, c->n_kv_heads, (size_t)c->n_stored * c->krb, &crc, true);
    crc = 0;
    if (!e)
        e = write_section(fd, c->base + (size_t)c->n_kv_heads * c->k_stride, c->v_stride, c->n_kv_heads,
                          (size_t)c->n_stored * c->vrb, &crc, true);
    if (!e && file_version(c) == 2) {
        /* The window: every head's key rows, then every head's value rows,
         * one CRC over both. */
        const size_t n = (size_t)(c->n_tokens - c->n_stored) * (size_t)c->head_dim * sizeof(float);
        const size_t stride = (size_t)c->win_slots * (size_t)c->head_dim * sizeof(float);
        crc = 0;
        if (c->recent > 0) {
            e = write_section(fd, (const uint8_t *)kv_win_row(c, false, 0, 0), stride, c->n_kv_heads, n, &crc, false);
            if (!e)
                e = write_section(fd, (const uint8_t *)kv_win_row(c, true, 0, 0), stride, c->n_kv_heads, n, &crc,
                                  false);
        }
        uint8_t b[4];
        put32(b, crc);
        if (!e) e = kv_write_all(fd, b, 4);
    }
    return e;
}

static int write_layer_fn(int fd, void * arg) { return kv_layer_write(fd, arg); }

/* Temporary files are named "<name>.tmp.<pid>.<n>" beside the target, the
 * name cut so that the whole fits NAME_MAX. */
#define KV_TMP_TAG ".tmp."
#define KV_TMP_SUFFIX_MAX 32 /* ".tmp." + pid + "." + counter */

static size_t tmp_prefix_len(const char * base) {
    size_t n = strlen(base);
    return n + KV_TMP_SUFFIX_MAX > NAME_MAX ? NAME_MAX - KV_TMP_SUFFIX_MAX : n;
}

/* Removes temporary files of this pattern for base that a writer which no
 * longer runs (killed mid-save) left behind; a live process's are kept. */
static void remove_stale_temps(const char * dir, const char * base) {
    DIR * d = opendir(dir);
    if (!d) return;
    const size_t plen = tmp_prefix_len(base);
    const long self = (long)getpid();
    for (struct dirent * e; (e = readdir(d));) {
        const char * n = e->d_name;
        if (strncmp(n, base, plen) != 0 || strncmp(n + plen, KV_TMP_TAG, strlen(KV_TMP_TAG)) != 0) continue;
        const char * p = n + plen + strlen(KV_TMP_TAG);
        char * end;
        errno = 0;
        long pid = strtol(p, &end, 10);
        if (errno || end == p || *end != '.' || pid <= 0) continue;
        const char * q = end + 1;
        strtoul(q, &end, 10);
        if (end == q || *end != '\0') continue;
        if (pid == self || kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        (void)unlinkat(dirfd(d), n, 0);
    }
    closedir(d);
}

orvik_kv_status kv_save_atomic(char * err, const char * path, int (*write_fn)(int fd, void * arg), void * arg) {
    if (!path || !*path) return kv_failb(err, ORVIK_KV_ERR_ARGUMENT, "save: no path");

    /* A symlink is followed: the file it points to is replaced (so a link
     * to a cache on another disk keeps working); a dangling one is refused.
     * Anything else that is not a regular file is refused. */
    struct stat st;
    char * target = NULL;
    bool exists = false;
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            target = realpath(path, NULL);
            if (!target || stat(target, &st) != 0) {
                free(target);
                return kv_failb(err, ORVIK_KV_ERR_IO, "save: '%s' is a symbolic link to nothing", path);
            }
        }
        if (!S_ISREG(st.st_mode)) {
            free(target);
            return kv_failb(err, ORVIK_KV_ERR_IO, "save: '%s' exists and is not a regular file", path);
        }
        exists = true;
    } else if (errno != ENOENT) {
        return kv_failb(err, ORVIK_KV_ERR_IO, "save: cannot inspect '%s': %s", path, strerror(errno));
    }
    const char * dest = target ? target : path;

    /* The temporary file lies in the destination's directory, so the rename
     * stays within one file system and is atomic. */
    const size_t plen = strlen(dest);
    char * tmp = malloc(plen + KV_TMP_SUFFIX_MAX + 2);
    char * dir = malloc(plen + 2);
    if (!tmp || !dir) {
        free(tmp);
        free(dir);
        free(target);
        return kv_failb(err, ORVIK_KV_ERR_MEMORY, "save: out of memory");
    }
    memcpy(dir, dest, plen + 1);
    char * slash = strrchr(dir, '/');
    const char * base = slash ? dest + (slash - dir) + 1 : dest;
    if (!slash) strcpy(dir, ".");
    else if (slash == dir) dir[1] = '\0';
    else *slash = '\0';
    remove_stale_temps(dir, base);

    const size_t keep = (size_t)(base - dest) + tmp_prefix_len(base);
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        static _Atomic unsigned counter;
        memcpy(tmp, dest, keep);
        snprintf(tmp + keep, KV_TMP_SUFFIX_MAX + 2, KV_TMP_TAG "%ld.%u", (long)getpid(), counter++);
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int e = errno;
        orvik_kv_status r =
            kv_failb(err, ORVIK_KV_ERR_IO, "save: cannot create a temporary file beside '%s': %s", path, strerror(e));
        free(tmp);
        free(dir);
        free(target);
        return r;
    }

    const char * step = "write";
    int e = 0;
    /* The new file keeps the old one's permission bits. */
    if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
        step = "chmod";
        e = errno;
    }
    if (!e) e = write_fn(fd, arg);
    if (!e) {
        step = "flush";
        if (fsync(fd) != 0) e = errno;
    }
    if (close(fd) != 0 && !e) {
        step = "close";
        e = errno;
    }
    if (!e) {
        step = "rename";
        if (rename(tmp, dest) != 0) e = errno;
    }
    if (e) {
        unlink(tmp);
        orvik_kv_status r =
            kv_failb(err, ORVIK_KV_ERR_IO, "save to '%s' failed (%s): %s; the old file, if any, is unchanged", path,
                     step, strerror(e));
        free(tmp);
        free(dir);
        free(target);
        return r;
    }
    /* The rename is durable once the directory entry is on disk. */
    orvik_kv_status r = ORVIK_KV_OK;
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0) {
        e = errno;
        r = kv_failb(err, ORVIK_KV_ERR_IO, "saved '%s' but cannot flush its directory '%s': %s", path, dir,
                     strerror(e));
    }
    if (dfd >= 0) close(dfd);
    free(tmp);
    free(dir);
    free(target);
    return r;
}

orvik_kv_status orvik_kv_cache_save(orvik_kv_cache * c, const char * path) {
    if (!c) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_save: cache is NULL");
    return kv_save_atomic(c->err, path, write_layer_fn, c);
}

/* ------------------------------------------------------------------------ */
/* Load                                                                     */
/* ------------------------------------------------------------------------ */

orvik_kv_status kv_src_read(struct kv_src * s, void * dst, uint64_t n, const char * what) {
    if (n > s->size - s->pos) return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s ends inside the %s", s->name, what);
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
            return kv_fail(NULL, ORVIK_KV_ERR_IO, "cannot read %s: %s", s->name, strerror(errno));
        }
        if (r == 0)
            return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s ends inside the %s (it shrank while read)", s->name, what);
        p += r;
        n -= (uint64_t)r;
        s->pos += (uint64_t)r;
    }
    return ORVIK_KV_OK;
}

/* Reads one section (every head's n bytes to first + h * stride) and checks
 * its CRC (continuing *crc_io; checked when end). */
static orvik_kv_status read_section(struct kv_src * s, uint8_t * first, size_t stride, int32_t heads, uint64_t n,
                                    const char * what, uint32_t * crc_io, bool end) {
    uint32_t crc = *crc_io;
    for (int32_t h = 0; h < heads && n > 0; h++) {
        uint8_t * rows = first + (size_t)h * stride;
        orvik_kv_status st = kv_src_read(s, rows, n, what);
        if (st != ORVIK_KV_OK) return st;
        crc = crc32c_update(crc, rows, (size_t)n);
    }
    *crc_io = crc;
    if (!end) return ORVIK_KV_OK;
    uint8_t b[4];
    orvik_kv_status st = kv_src_read(s, b, 4, what);
    if (st != ORVIK_KV_OK) return st;
    if (get32(b) != crc)
        return kv_fail(NULL, ORVIK_KV_ERR_CHECKSUM, "%s: the %s fails its CRC32C (stored %08x, computed %08x)", s->name,
                       what, (unsigned)get32(b), (unsigned)crc);
    return ORVIK_KV_OK;
}

/* Stored rows obey what append accepts: no half or bfloat16 field holds an
 * infinity or a NaN, no window row a value append refuses. */
static orvik_kv_status check_rows(const orvik_kv_cache * c, const char * name) {
    for (int32_t h = 0; h < c->n_kv_heads; h++)
        for (int64_t t = 0; t < c->n_stored; t++) {
            const bool kb = kv_row_halves_bad(c->kf, kv_key_row(c, h, t), c->krb);
            if (kb || kv_row_halves_bad(c->vf, kv_value_row(c, h, t), c->vrb))
                return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT,
                               "%s: the stored %s row of token %lld, KV head %d holds an infinity or a NaN", name,
                               kb ? "key" : "value", (long long)t, (int)h);
        }
    for (int32_t h = 0; h < c->n_kv_heads; h++)
        for (int64_t i = 0; i < c->n_tokens - c->n_stored; i++)
            for (int vv = 0; vv < 2; vv++) {
                const int bad = kv_float_row_bad(c, vv, kv_win_row(c, vv, h, i));
                if (bad)
                    return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT,
                                   "%s: the window's %s row of token %lld, KV head %d holds %s", name,
                                   vv ? "value" : "key", (long long)(c->n_stored + i), (int)h,
                                   bad == 1 ? "a NaN or an infinity" : kv_range_rule(vv ? c->vf : c->kf));
            }
    return ORVIK_KV_OK;
}

orvik_kv_status kv_layer_read(struct kv_src * s, uint64_t end, int64_t capacity, int32_t n_threads, struct kv_exec * ex,
                              orvik_kv_cache ** out) {
    *out = NULL;
    if (capacity < 0)
        return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "load: capacity %lld must not be negative", (long long)capacity);
    const uint64_t start = s->pos;
    const uint64_t avail = end - start;
    uint8_t h[KV_HEADER_V2];
    uint64_t have = avail < KV_HEADER_V1 ? avail : KV_HEADER_V1;
    orvik_kv_status st = kv_src_read(s, h, have, "header");
    if (st != ORVIK_KV_OK) return st;
    /* Magic, then version, then the header's CRC: an unknown version may
     * lay its header out differently, so its CRC cannot be checked here. */
    if (memcmp(h, KV_FILE_MAGIC, have < 8 ? (size_t)have : 8) != 0)
        return kv_fail(NULL, ORVIK_KV_ERR_NOT_A_CACHE,
                       "%s is not an orvik cache file (no \"" KV_FILE_MAGIC "\" at its start)", s->name);
    if (have < 12)
        return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s ends inside the header (%llu bytes)", s->name,
                       (unsigned long long)have);
    const uint32_t version = get32(h + 8);
    if (version != 1 && version != 2)
        return kv_fail(NULL, ORVIK_KV_ERR_VERSION, "%s is a version %u cache file; this build reads versions 1 and 2",
                       s->name, (unsigned)version);
    const uint32_t hb_want = version == 1 ? KV_HEADER_V1 : KV_HEADER_V2;
    if (version == 2 && have == KV_HEADER_V1) {
        const uint64_t more = avail - have < KV_HEADER_V2 - KV_HEADER_V1 ? avail - have : KV_HEADER_V2 - KV_HEADER_V1;
        st = kv_src_read(s, h + have, more, "header");
        if (st != ORVIK_KV_OK) return st;
        have += more;
    }
    if (have < hb_want)
        return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s ends inside the header (%llu of %u bytes)", s->name,
                       (unsigned long long)have, (unsigned)hb_want);
    if (get32(h + hb_want - 4) != crc32c_update(0, h, hb_want - 4))
        return kv_fail(NULL, ORVIK_KV_ERR_CHECKSUM, "%s: the header fails its CRC32C", s->name);

    const uint32_t hbytes = get32(h + 12), head_dim = get32(h + 16), kv = get32(h + 20);
    const uint32_t kid = get32(h + 24), vid = get32(h + 28), krb = get32(h + 32), vrb = get32(h + 36);
    const uint64_t n_tokens = get64(h + 40), cap = get64(h + 48), seed = get64(h + 56);
    const uint32_t flags = get32(h + 64);
    const uint32_t recent = version == 2 ? get32(h + 68) : 0;
    const uint64_t n_win = version == 2 ? get64(h + 72) : 0;
    if (hbytes != hb_want)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: a version %u header is %u bytes, not %u", s->name,
                       (unsigned)version, (unsigned)hb_want, (unsigned)hbytes);
    if (flags != 0 || (version == 2 && get32(h + 80) != 0))
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED, "%s sets header flags 0x%x this build does not know", s->name,
                       (unsigned)flags);
    if (version == 1 && head_dim != ORVIK_KV_HEAD_DIM)
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED, "%s holds rows of %u values; version 1 files hold %d", s->name,
                       (unsigned)head_dim, ORVIK_KV_HEAD_DIM);
    const struct kv_format * kf = kv_format_by_file_id(kid);
    const struct kv_format * vf = kv_format_by_file_id(vid);
    if (!kf || !kf->key)
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED, "%s: key format id %u is not a key format this build has",
                       s->name, (unsigned)kid);
    if (!vf || !vf->value)
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED, "%s: value format id %u is not a value format this build has",
                       s->name, (unsigned)vid);
    if (head_dim > KV_MAX_HEAD_DIM ||
        kv_check_layout(kf, vf, (int32_t)head_dim, recent > KV_MAX_RECENT ? -1 : (int32_t)recent) != ORVIK_KV_OK) {
        char why[KV_ERR_BYTES];
        snprintf(why, sizeof why, "%s", head_dim > KV_MAX_HEAD_DIM ? "too large" : kv_thread_error());
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: head size %u with a window of %u tokens: %s", s->name,
                       (unsigned)head_dim, (unsigned)recent, why);
    }
    const uint64_t want_krb = (uint64_t)kf->row_bytes * head_dim / ORVIK_KV_HEAD_DIM;
    const uint64_t want_vrb = (uint64_t)vf->row_bytes * head_dim / ORVIK_KV_HEAD_DIM;
    if (krb != want_krb || vrb != want_vrb)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: row sizes %u and %u do not match %s (%u) and %s (%u)", s->name,
                       (unsigned)krb, (unsigned)vrb, kf->name, (unsigned)want_krb, vf->name, (unsigned)want_vrb);
    const bool qjl = kf->sketched;
    if (qjl && seed != kv_qjl_seed())
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED,
                       "%s: its QJL keys were sketched with projection seed 0x%llx; this build attends with 0x%llx",
                       s->name, (unsigned long long)seed, (unsigned long long)kv_qjl_seed());
    if (!qjl && seed != 0)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s records a QJL seed for %s keys", s->name, kf->name);
    if (kv < 1 || kv > KV_MAX_KV_HEADS)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: %u KV heads (1..%d)", s->name, (unsigned)kv, KV_MAX_KV_HEADS);
    if (cap < 1 || cap > (uint64_t)KV_MAX_CAPACITY || n_tokens > cap)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: %llu tokens stored with a capacity of %llu", s->name,
                       (unsigned long long)n_tokens, (unsigned long long)cap);
    if (n_win > recent || n_win > n_tokens)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: %llu window tokens of %llu with a window of %u", s->name,
                       (unsigned long long)n_win, (unsigned long long)n_tokens, (unsigned)recent);
    const uint64_t n_stored = n_tokens - n_win;
    /* n_tokens <= 2^32, kv <= 2^12, rows <= 4 KiB: no overflow. */
    uint64_t expect = hb_want + section_bytes((int32_t)kv, (int64_t)n_stored, krb) + 4 +
                      section_bytes((int32_t)kv, (int64_t)n_stored, vrb) + 4;
    if (version == 2) expect += 2 * section_bytes((int32_t)kv, (int64_t)n_win, head_dim * 4) + 4;
    if (avail < expect)
        return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s is truncated: %llu bytes of the %llu its header describes",
                       s->name, (unsigned long long)avail, (unsigned long long)expect);
    if (avail > expect)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s has %llu bytes past the end of the cache it describes", s->name,
                       (unsigned long long)(avail - expect));
    /* Capacity 0: the tokens held plus a growth allowance, never more than
     * the file records, so a header cannot make the load reserve more than
     * its file's contents justify. */
    int64_t want_cap = capacity;
    if (!want_cap) {
        const uint64_t per_token = (uint64_t)kv * (krb + vrb + (recent ? 16ull * head_dim : 0));
        uint64_t growth = KV_LOAD_GROWTH_BYTES / per_token;
        if (growth > (uint64_t)KV_LOAD_GROWTH) growth = (uint64_t)KV_LOAD_GROWTH;
        if (growth < 1) growth = 1;
        want_cap = (int64_t)(n_tokens + growth);
        if ((uint64_t)want_cap > cap) want_cap = (int64_t)cap;
    }
    if ((uint64_t)want_cap < n_tokens)
        return kv_fail(NULL, ORVIK_KV_ERR_CAPACITY, "load with capacity %lld: %s holds %llu tokens",
                       (long long)want_cap, s->name, (unsigned long long)n_tokens);

    orvik_kv_cache * c;
    st = kv_cache_new(kf, vf, (int32_t)kv, (int32_t)head_dim, (int32_t)recent, want_cap, n_threads, ex, &c);
    if (st != ORVIK_KV_OK) return st;
    st = kv_commit(c, (int64_t)n_stored);
    uint32_t crc = 0;
    if (st == ORVIK_KV_OK) {
        /* The rows are filled before the cache is handed out. */
        c->n_stored = (int64_t)n_stored;
        c->n_tokens = (int64_t)n_tokens;
        st = read_section(s, c->base, c->k_stride, c->n_kv_heads, n_stored * krb, "key section", &crc, true);
    }
    crc = 0;
    if (st == ORVIK_KV_OK)
        st = read_section(s, c->base + (size_t)c->n_kv_heads * c->k_stride, c->v_stride, c->n_kv_heads, n_stored * vrb,
                          "value section", &crc, true);
    if (st == ORVIK_KV_OK && version == 2) {
        crc = 0;
        const uint64_t n = n_win * head_dim * 4;
        const size_t stride = (size_t)c->win_slots * head_dim * sizeof(float);
        if (recent > 0) {
            st = read_section(s, (uint8_t *)c->wk, stride, c->n_kv_heads, n, "window", &crc, false);
            if (st == ORVIK_KV_OK)
                st = read_section(s, (uint8_t *)c->wv, stride, c->n_kv_heads, n, "window", &crc, false);
        }
        if (st == ORVIK_KV_OK) st = read_section(s, NULL, 0, 0, 0, "window", &crc, true);
    }
    if (st == ORVIK_KV_OK) st = check_rows(c, s->name);
    if (st != ORVIK_KV_OK) {
        orvik_kv_cache_free(c);
        return st; /* the thread's message is already set */
    }
    *out = c;
    return ORVIK_KV_OK;
}

orvik_kv_status kv_src_open(const char * path, struct kv_src * s, char * name, size_t name_bytes) {
    if (!path || !*path) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "load: no path");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kv_fail(NULL, ORVIK_KV_ERR_IO, "cannot open '%s': %s", path, strerror(errno));
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        int e = errno;
        close(fd);
        return kv_fail(NULL, ORVIK_KV_ERR_IO, "cannot read '%s': %s", path, strerror(e));
    }
    if (!S_ISREG(sb.st_mode)) {
        close(fd);
        return kv_fail(NULL, ORVIK_KV_ERR_IO, "cannot read '%s': not a regular file", path);
    }
    snprintf(name, name_bytes, "'%s'", path);
    s->fd = fd;
    s->mem = NULL;
    s->size = (uint64_t)sb.st_size;
    s->pos = 0;
    s->name = name;
    return ORVIK_KV_OK;
}

orvik_kv_status orvik_kv_cache_load(const char * path, int64_t capacity, int32_t n_threads, orvik_kv_cache ** out) {
    if (!out) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_load: out is NULL");
    *out = NULL;
    char name[300];
    struct kv_src s;
    orvik_kv_status st = kv_src_open(path, &s, name, sizeof name);
    if (st != ORVIK_KV_OK) return st;
    st = kv_layer_read(&s, s.size, capacity, n_threads, NULL, out);
    close(s.fd);
    return st;
}

orvik_kv_status orvik_kv_cache_load_memory(const void * data, size_t size, int64_t capacity, int32_t n_threads,
                                           orvik_kv_cache ** out) {
    if (!out) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_load_memory: out is NULL");
    *out = NULL;
    if (!data && size) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "load_memory: data is NULL");
    struct kv_src s = {-1, data ? data : (const void *)"", (uint64_t)size, 0, "the cache image"};
    return kv_layer_read(&s, s.size, capacity, n_threads, NULL, out);
}
