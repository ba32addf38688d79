"""veltrix_alg.QAOA"""
