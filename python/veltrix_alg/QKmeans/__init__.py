"""veltrix_alg.QKmeans"""
