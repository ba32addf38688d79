"""veltrix_alg.Eigvista"""
