"""veltrix_alg.Ordlet"""
