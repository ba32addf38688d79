"""veltrix_alg.ZiZEV"""
