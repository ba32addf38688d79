"""veltrix_alg.Singvar"""
