"""veltrix_alg.Sparsamp"""
