"""Shared fixtures of the orvik Python tests.

The package comes from ORVIK_PYTHON_PACKAGE_DIR's parent (CTest sets it to the
build tree's python/), else from an installed orvik."""
import ctypes
import os
import sys

import numpy as np
import pytest

_pkg = os.environ.get("ORVIK_PYTHON_PACKAGE_DIR")
if _pkg:
    sys.path.insert(0, os.path.dirname(os.path.abspath(_pkg)))

import orvik  # noqa: E402

D = orvik.HEAD_DIM


def rows(shape, seed, scale=1.0):
    """Float32 rows of a fixed generator: smooth structure plus noise."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape).astype(np.float32)
    return (x * np.float32(scale)).astype(np.float32)


def wht(x):
    """Unnormalised Walsh-Hadamard transform over the last axis, in float64."""
    x = np.array(x, dtype=np.float64)
    n = x.shape[-1]
    h = 1
    while h < n:
        y = x.reshape(*x.shape[:-1], n // (2 * h), 2, h)
        a, b = y[..., 0, :].copy(), y[..., 1, :].copy()
        y[..., 0, :], y[..., 1, :] = a + b, a - b
        x = y.reshape(*x.shape[:-1], n)
        h *= 2
    return x


def to_input_domain(blocks, fmt):
    """Rows of `fmt` decoded with the codec and taken back to the input domain
    (the inverse transforms in float64)."""
    y = orvik.dequantize(blocks, fmt).astype(np.float64)
    if fmt in ("turbo3", "turbo3_tcq"):
        # stored as D2 (H / sqrt(128)) D1 x
        s1 = orvik.TURBO_WHT_SIGNS1.astype(np.float64)
        s2 = orvik.TURBO_WHT_SIGNS2.astype(np.float64)
        return wht(y * s2) / np.sqrt(128.0) * s1
    if fmt == "turbo4":
        # each 32-value chunk stored as (H32 / sqrt(32)) F x
        fork = orvik.TBQ_SIGNS_32_FORK.astype(np.float64)
        c = y.reshape(*y.shape[:-1], 4, 32)
        return (wht(c) / np.sqrt(32.0) * fork).reshape(y.shape)
    return y


def softmax_attention(q, k, v, scale, causal=False, softcap=0.0):
    """q [P, H, 128], k and v [T, KV, 128] (any float), in float64.
    Position i of P is token T - P + i when causal."""
    q = np.asarray(q, np.float64)
    k = np.asarray(k, np.float64)
    v = np.asarray(v, np.float64)
    P, H, _ = q.shape
    T, KV, _ = k.shape
    g = H // KV
    kh = np.repeat(k.transpose(1, 0, 2), g, axis=0)  # [H, T, 128]
    vh = np.repeat(v.transpose(1, 0, 2), g, axis=0)
    s = np.einsum("phd,htd->pht", q, kh) * scale
    if softcap > 0:
        s = softcap * np.tanh(s / softcap)
    if causal:
        pos = T - P + np.arange(P)
        s = np.where(np.arange(T)[None, None, :] <= pos[:, None, None], s, -np.inf)
    w = np.exp(s - s.max(axis=-1, keepdims=True))
    w /= w.sum(axis=-1, keepdims=True)
    return np.einsum("pht,htd->phd", w, vh)


@pytest.fixture
def tmp_cache_path(tmp_path):
    return str(tmp_path / "layer.okv")


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", _DLDevice), ("ndim", ctypes.c_int32), ("dtype", _DLDataType),
                ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
                ("byte_offset", ctypes.c_uint64)]


class _DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", _DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_DLTENSOR = b"dltensor"
BFLOAT16 = (4, 16)  # DLPack type code and bits


class DLPackTensor:
    """A tensor that only speaks DLPack (like a framework's tensor), over the
    memory of a NumPy array: `dtype` as (DLPack code, bits), element strides
    (None: C order), a device type (1 is the CPU). The capsule has no
    destructor; the memory is this object's."""

    def __init__(self, data, shape, dtype=(2, 32), strides=None, device=1, offset=0):
        self.data = data
        self.shape = (ctypes.c_int64 * len(shape))(*shape)
        self.strides = None if strides is None else (ctypes.c_int64 * len(strides))(*strides)
        self.device = device
        t = _DLManagedTensor()
        t.dl_tensor.data = data.ctypes.data
        t.dl_tensor.device = _DLDevice(device, 0)
        t.dl_tensor.ndim = len(shape)
        t.dl_tensor.dtype = _DLDataType(dtype[0], dtype[1], 1)
        t.dl_tensor.shape = self.shape
        t.dl_tensor.strides = self.strides
        t.dl_tensor.byte_offset = offset
        self.managed = t

    def __dlpack__(self, stream=None):
        return _capsule_new(ctypes.addressof(self.managed), _DLTENSOR, None)

    def __dlpack_device__(self):
        return (self.device, 0)


def bfloat16_bits(x):
    """The bfloat16 halves of float32 values (truncated) and the float32 values they stand for."""
    bits = (np.ascontiguousarray(x, np.float32).view(np.uint32) >> 16).astype(np.uint16)
    return bits, (bits.astype(np.uint32) << 16).view(np.float32)
