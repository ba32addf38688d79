"""veltrix_alg.Eigsolve"""
