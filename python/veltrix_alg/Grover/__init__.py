"""veltrix_alg.Grover"""
