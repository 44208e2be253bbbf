/* The CPU backend: a worker pool, host buffers and the graph loop. */
#include "ggml-cpu.h"
#include "backend_impl.h"
#include "cpu_ops.h"
#include "ggml_impl.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct cpu_backend {
    struct cpu_pool * pool;
    int n_threads;
    struct cpu_scratch scratch;
};

static const char * cpu_get_name(ggml_backend_t b) {
    (void)b;
    return "CPU";
}

/* The pool goes first: destroying it joins the workers, so no thread is left that could touch the
   scratch memory. The backend struct is freed by ggml_backend_free. */
static void cpu_free(ggml_backend_t b) {
    struct cpu_backend * c = b->context;
    cpu_pool_destroy(c->pool);
    cpu_scratch_free(&c->scratch);
    free(c);
}

static bool cpu_supports_op(ggml_backend_t b, const struct ggml_tensor * op) {
    (void)b;
    return cpu_op_supported(op);
}

/* Frees the storage only; ggml_backend_buffer_free frees the struct afterwards. */
static void cpu_buffer_free(ggml_backend_buffer_t buf) { free(buf->base); }

/* The range is not tested here. ggml_backend_tensor_set checks it, and for host buffers such as
   these it copies directly instead of calling this. */
static void cpu_buffer_set(ggml_backend_buffer_t buf, struct ggml_tensor * t, const void * data, size_t offset,
                           size_t size) {
    (void)buf;
    memcpy((char *)t->data + offset, data, size);
}

static void cpu_buffer_get(ggml_backend_buffer_t buf, const struct ggml_tensor * t, void * data, size_t offset,
                           size_t size) {
    (void)buf;
    memcpy(data, (const char *)t->data + offset, size);
}

static ggml_backend_buffer_t cpu_buffer_alloc(ggml_backend_t b, size_t size) {
    ggml_backend_buffer_t buf = calloc(1, sizeof *buf);
    if (!buf) return NULL;
    /* aligned_alloc is given a multiple of the alignment, and a request for 0 bytes still gets one
       unit, so a null base means failure and nothing else. The buffer reports the size asked for,
       not the rounded one. */
    size_t sz = (size + GGML_MEM_ALIGN - 1) / GGML_MEM_ALIGN * GGML_MEM_ALIGN;
    buf->base = aligned_alloc(GGML_MEM_ALIGN, sz ? sz : GGML_MEM_ALIGN);
    if (!buf->base) {
        free(buf);
        return NULL;
    }
    buf->iface.free_buffer = cpu_buffer_free;
    buf->iface.set_tensor = cpu_buffer_set;
    buf->iface.get_tensor = cpu_buffer_get;
    buf->backend = b;
    buf->size = size;
    buf->host = true;
    return buf;
}

/* Runs the nodes in stored order, which works because graph building appends sources before their
   users. It stops at the first failure; results of earlier nodes have been written by then. */
static enum ggml_status cpu_graph_compute(ggml_backend_t b, struct ggml_cgraph * g) {
    struct cpu_backend * c = b->context;
    int n = ggml_graph_n_nodes(g);
    for (int i = 0; i < n; i++) {
        struct ggml_tensor * node = ggml_graph_node(g, i);
        if (!cpu_op_supported(node)) {
            ggml_log_error("CPU backend: node %d (%s) is not supported", i, ggml_op_name(node->op));
            return GGML_STATUS_FAILED;
        }
        /* Empty tensors need no memory, so only tensors with elements must have host data. The
           output is tested along with every source, before any kernel gets a pointer. */
        bool reach = ggml_nelements(node) == 0 || ggml_backend_tensor_host_data(node);
        for (int s = 0; s < GGML_MAX_SRC && reach; s++) {
            const struct ggml_tensor * src = node->src[s];
            if (src && ggml_nelements(src) > 0 && !ggml_backend_tensor_host_data(src)) reach = false;
        }
        if (!reach) {
            ggml_log_error("CPU backend: node %d (%s) has tensors without host data", i, ggml_op_name(node->op));
            return GGML_STATUS_FAILED;
        }
        enum ggml_status st = cpu_op_compute(c->pool, &c->scratch, node);
        if (st != GGML_STATUS_SUCCESS) {
            ggml_log_error("CPU backend: node %d (%s) failed: %s", i, ggml_op_name(node->op),
                           ggml_status_to_string(st));
            return st;
        }
    }
    return GGML_STATUS_SUCCESS;
}

ggml_backend_t ggml_backend_cpu_init_threads(int n_threads) {
    struct ggml_backend * b = calloc(1, sizeof *b);
    struct cpu_backend * c = calloc(1, sizeof *c);
    int nt = n_threads > 0 ? n_threads : 1;
    if (b && c) c->pool = cpu_pool_create(nt);
    if (!b || !c || !c->pool) {
        free(b);
        free(c);
        return NULL;
    }
    c->n_threads = nt;
    b->iface.get_name = cpu_get_name;
    b->iface.free = cpu_free;
    b->iface.supports_op = cpu_supports_op;
    b->iface.buffer_alloc = cpu_buffer_alloc;
    b->iface.graph_compute = cpu_graph_compute;
    b->context = c;
    return b;
}

ggml_backend_t ggml_backend_cpu_init(void) {
    long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    ggml_backend_t b = ggml_backend_cpu_init_threads(ncpu > 0 ? (int)ncpu : 1);
    if (!b) ggml_log_error("ggml_backend_cpu_init: cannot create the backend");
    return b;
}

/* The address of the static name function serves as the identity of this backend type. It is what
   makes it valid to read the context as a cpu_backend. */
bool ggml_backend_is_cpu(ggml_backend_t b) { return b && b->iface.get_name == cpu_get_name; }

void ggml_backend_cpu_set_n_threads(ggml_backend_t b, int n_threads) {
    if (!ggml_backend_is_cpu(b)) {
        ggml_log_error("ggml_backend_cpu_set_n_threads: not a CPU backend");
        return;
    }
    if (n_threads < 1) n_threads = 1;
    struct cpu_backend * c = b->context;
    if (n_threads == c->n_threads) return;
    /* The new pool is started before the old one is stopped, so a failure leaves the backend
       working with its previous threads. As the old pool is then destroyed, this must not run
       while a graph is computing on this backend. */
    struct cpu_pool * p = cpu_pool_create(n_threads);
    if (!p) {
        ggml_log_error("ggml_backend_cpu_set_n_threads: cannot start %d threads; keeping %d", n_threads, c->n_threads);
        return;
    }
    cpu_pool_destroy(c->pool);
    c->pool = p;
    c->n_threads = n_threads;
}

int ggml_backend_cpu_n_threads(ggml_backend_t b) {
    return ggml_backend_is_cpu(b) ? ((struct cpu_backend *)b->context)->n_threads : 0;
}

void ggml_backend_cpu_parallel(ggml_backend_t b, int64_t n_tasks, ggml_cpu_task_fn fn, void * arg) {
    struct cpu_pool * p = ggml_backend_is_cpu(b) ? ((struct cpu_backend *)b->context)->pool : NULL;
    cpu_pool_run(p, n_tasks, fn, arg);
}
