"""veltrix_alg.Binquad"""
