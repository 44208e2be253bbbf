// Ends the kernel sources compiled through the CPU shim (see metal_stdlib).
#undef kernel
#undef device
#undef thread
#undef constant
