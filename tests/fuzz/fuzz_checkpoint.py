"""Fuzz target for the decoder runner's checkpoint reader (python/orvik/model.py).

The first byte of an input picks what the rest is:
  0  a safetensors file: SafetensorsFile opens it and every tensor it lists
     is read;
  1  config.json: read and parsed (Config.from_dict), then loaded beside a
     tiny model's weights (load, without a tokenizer);
  2  model.safetensors.index.json beside two tiny shards: the shards are
     opened through it.
Each must load or raise CheckpointError; any other exception is a finding.
A loaded tensor must be float32 of its declared shape and hold no more bytes
than its file (so that no declared size is believed beyond the file).

Run by scripts/fuzz.sh (coverage-guided with atheris, libFuzzer's options):
    python fuzz_checkpoint.py [libFuzzer options] CORPUS_DIR...
Without atheris (no wheel for the interpreter) the same harness runs a
seeded mutation loop over the corpus in pure Python, which takes
-max_total_time=, -timeout=, -rss_limit_mb=, -artifact_prefix= and
-print_final_stats= as well; a failing input is saved and the run exits 1.
    python fuzz_checkpoint.py --write-seeds DIR     writes the seed corpus
    python fuzz_checkpoint.py FILE                  reproduces one input
"""
import importlib.util
import json
import os
import random
import resource
import signal
import struct
import sys
import tempfile
import time
import traceback

import numpy as np

_here = os.path.dirname(os.path.abspath(__file__))
_model_py = os.path.join(_here, "..", "..", "python", "orvik", "model.py")


def _import_model():
    # model.py needs only NumPy; loaded by path, so that the package's C
    # extension (not built by the fuzz build) is not needed.
    spec = importlib.util.spec_from_file_location("orvik_model_fuzzed", _model_py)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = mod
    spec.loader.exec_module(mod)
    return mod


try:
    import atheris
except ImportError:
    atheris = None

om = _import_model()
if atheris is not None:
    # Coverage of everything loaded so far (model.py is loaded by path, which
    # atheris's import hook does not see).
    atheris.instrument_all()

# The tiny model the config and index modes load against.
CONFIG = dict(
    architectures=["LlamaForCausalLM"], hidden_size=4, intermediate_size=6, num_hidden_layers=1,
    num_attention_heads=2, num_key_value_heads=1, head_dim=2, vocab_size=5, rms_norm_eps=1e-6,
    rope_theta=10000.0, max_position_embeddings=64, tie_word_embeddings=True, hidden_act="silu",
    eos_token_id=1,
)


def tiny_weights(cfg=CONFIG):
    hid, d, H, KV, I = (cfg["hidden_size"], cfg["head_dim"], cfg["num_attention_heads"],
                        cfg["num_key_value_heads"], cfg["intermediate_size"])
    t = {"model.embed_tokens.weight": (cfg["vocab_size"], hid), "model.norm.weight": (hid,)}
    p = "model.layers.0."
    t.update({p + "self_attn.q_proj.weight": (H * d, hid), p + "self_attn.k_proj.weight": (KV * d, hid),
              p + "self_attn.v_proj.weight": (KV * d, hid), p + "self_attn.o_proj.weight": (hid, H * d),
              p + "mlp.gate_proj.weight": (I, hid), p + "mlp.up_proj.weight": (I, hid),
              p + "mlp.down_proj.weight": (hid, I), p + "input_layernorm.weight": (hid,),
              p + "post_attention_layernorm.weight": (hid,)})
    rng = np.random.default_rng(0)
    return {k: rng.standard_normal(s).astype(np.float32) for k, s in t.items()}


def safetensors_bytes(tensors, dtypes=None):
    """name -> float32 array; dtypes name -> "F32"/"F16"/"BF16"."""
    header, blobs, off = {"__metadata__": {"format": "pt"}}, [], 0
    for name, arr in tensors.items():
        dt = (dtypes or {}).get(name, "F32")
        if dt == "F16":
            raw = arr.astype(np.float16).tobytes()
        elif dt == "BF16":
            raw = (arr.astype(np.float32).view(np.uint32) >> 16).astype(np.uint16).tobytes()
        else:
            raw = arr.astype(np.float32).tobytes()
        header[name] = {"dtype": dt, "shape": list(arr.shape), "data_offsets": [off, off + len(raw)]}
        blobs.append(raw)
        off += len(raw)
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + b"".join(blobs)


def seeds():
    w = tiny_weights()
    small = {"a": np.arange(6, dtype=np.float32).reshape(2, 3), "b": np.ones(4, np.float32),
             "c": np.full((1, 2), -2.5, np.float32), "empty": np.zeros((0, 3), np.float32)}
    names = list(w)
    wm = {k: ("model-00001-of-00002.safetensors" if i % 2 == 0 else "model-00002-of-00002.safetensors")
          for i, k in enumerate(names)}
    qwen = dict(CONFIG, architectures=["Qwen2ForCausalLM"],
                rope_scaling={"rope_type": "yarn", "factor": 4.0, "original_max_position_embeddings": 32})
    smol = dict(CONFIG, architectures=["SmolLM3ForCausalLM"], no_rope_layers=[1],
                rope_parameters={"rope_theta": 5e5, "rope_type": "llama3", "factor": 8.0})
    return {
        "safetensors_small": b"\0" + safetensors_bytes(small, {"b": "F16", "c": "BF16"}),
        "safetensors_model": b"\0" + safetensors_bytes(w),
        "config": b"\1" + json.dumps(CONFIG).encode(),
        "config_qwen2_yarn": b"\1" + json.dumps(qwen).encode(),
        "config_smollm3": b"\1" + json.dumps(smol).encode(),
        "index": b"\2" + json.dumps({"metadata": {"total_size": 0}, "weight_map": wm}).encode(),
    }


class Harness:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fuzz_checkpoint.")
        self.folder = os.path.join(self.dir, "ck")
        os.makedirs(self.folder)
        w = tiny_weights()
        names = list(w)
        # Beside config.json: the tiny model in one file. Beside the index:
        # the same tensors split over two shards (in another folder).
        self.single = safetensors_bytes(w)
        self.shards = {"model-00001-of-00002.safetensors": safetensors_bytes({k: w[k] for k in names[0::2]}),
                       "model-00002-of-00002.safetensors": safetensors_bytes({k: w[k] for k in names[1::2]})}
        self.sharded = os.path.join(self.dir, "sharded")
        os.makedirs(self.sharded)
        for n, b in self.shards.items():
            self._write(os.path.join(self.sharded, n), b)
        self._write(os.path.join(self.folder, "model.safetensors"), self.single)

    @staticmethod
    def _write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    def check_tensors(self, sf, size):
        for key in sf.tensors:
            a = sf.read(key)
            _, shape, _ = sf.tensors[key]
            assert a.dtype == np.float32 and list(a.shape) == list(shape), (key, a.dtype, a.shape, shape)
            assert a.size * 2 <= size, (key, a.shape, size)

    def one(self, data: bytes):
        if not data:
            return
        mode, body = data[0] % 3, data[1:]
        try:
            if mode == 0:
                p = os.path.join(self.dir, "x.safetensors")
                self._write(p, body)
                self.check_tensors(om.SafetensorsFile(p), len(body))
            elif mode == 1:
                self._write(os.path.join(self.folder, "config.json"), body)
                m = om.load(self.folder, tokenizer=False)
                assert m.embed.dtype == np.float32
            else:
                p = os.path.join(self.sharded, "model.safetensors.index.json")
                self._write(p, body)
                where = om._open_shards(self.sharded)
                for key, sf in where.items():
                    assert os.path.dirname(sf.path) == self.sharded, sf.path
                    assert key in sf.tensors
        except om.CheckpointError as e:
            msg = str(e)
            assert msg and "\n" not in msg, repr(msg)


# --------------------------------------------------------------------------
# Without atheris: seeded mutations of the corpus.


def _mutate(rng, data, pool):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(7)
        i = rng.randrange(len(data) + 1)
        if op == 0 and data:  # flip a bit
            j = rng.randrange(len(data))
            data[j] ^= 1 << rng.randrange(8)
        elif op == 1:  # insert bytes
            data[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif op == 2 and data:  # delete a span
            del data[i:i + rng.randint(1, 16)]
        elif op == 3:  # a token the readers care about
            tok = rng.choice([b"-1", b"0", b"1e308", b"NaN", b"Infinity", b"null", b"[]", b"{}", b'"x"',
                              b"true", b"18446744073709551615", b"9" * 30, b"[" * 2000, b'"../x"',
                              b'"/etc/passwd"', b"2.5", b'"F64"'])
            data[i:i] = tok
        elif op == 4 and len(data) > 8:  # a little-endian count at the front
            data[1:9] = struct.pack("<Q", rng.choice([0, 1, 2, len(data), len(data) * 2, 2**63, 2**64 - 1]))
        elif op == 5 and pool:  # splice with another input
            other = rng.choice(pool)
            j = rng.randrange(len(other) + 1)
            data[i:] = other[j:]
        elif op == 6 and data:  # truncate
            del data[rng.randrange(len(data)):]
    return bytes(data)


def _fallback(argv):
    opts, dirs = {}, []
    for a in argv:
        if a.startswith("-") and "=" in a:
            k, v = a.lstrip("-").split("=", 1)
            opts[k] = v
        elif not a.startswith("-"):
            dirs.append(a)
    seconds = float(opts.get("max_total_time", 60))
    prefix = opts.get("artifact_prefix", "./")
    pool = []
    for d in dirs:
        if os.path.isdir(d):
            for n in sorted(os.listdir(d)):
                with open(os.path.join(d, n), "rb") as f:
                    pool.append(f.read())
    pool = pool or list(seeds().values())
    # libFuzzer's limits: an input that runs for -timeout= seconds is a hang,
    # and memory past -rss_limit_mb= (as address space here) a finding.
    timeout = int(opts.get("timeout", 30))
    limit = int(opts.get("rss_limit_mb", 2048)) << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit * 2, resource.getrlimit(resource.RLIMIT_AS)[1]))

    def hang(signum, frame):
        raise TimeoutError(f"an input ran for {timeout} s")

    signal.signal(signal.SIGALRM, hang)
    h = Harness()
    rng = random.Random(int(opts.get("seed", 1)))
    runs, start = 0, time.monotonic()
    print("fuzz_checkpoint: atheris is not installed; running seeded mutations in pure Python", file=sys.stderr)
    while True:
        for data in (pool if runs == 0 else [_mutate(rng, rng.choice(pool), pool)]):
            try:
                signal.alarm(timeout)
                h.one(data)
                signal.alarm(0)
            except BaseException:
                signal.alarm(0)
                traceback.print_exc()
                os.makedirs(os.path.dirname(prefix) or ".", exist_ok=True)
                path = prefix + "crash-%d" % runs
                with open(path, "wb") as f:
                    f.write(data)
                print(f"==fuzz_checkpoint== failing input saved to {path}", file=sys.stderr)
                return 1
            runs += 1
        if time.monotonic() - start >= seconds:
            break
    elapsed = max(time.monotonic() - start, 1e-9)
    if opts.get("print_final_stats") == "1":
        print(f"stat::number_of_executed_units: {runs}", file=sys.stderr)
        print(f"stat::average_exec_per_sec:     {int(runs / elapsed)}", file=sys.stderr)
    return 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "--write-seeds":
        os.makedirs(argv[2], exist_ok=True)
        for n, b in seeds().items():
            with open(os.path.join(argv[2], n), "wb") as f:
                f.write(b)
        return 0
    if atheris is None:
        files = [a for a in argv[1:] if os.path.isfile(a)]
        if files:
            h = Harness()
            for p in files:
                with open(p, "rb") as f:
                    h.one(f.read())
            return 0
        return _fallback(argv[1:])
    h = Harness()
    atheris.Setup(argv, h.one)
    atheris.Fuzz()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
