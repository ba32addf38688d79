"""veltrix_alg.Regkern"""
