"""veltrix_alg.QSVM"""
