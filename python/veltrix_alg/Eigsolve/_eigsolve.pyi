"""
Native minimum-eigenvalue solver for real symmetric matrices and its ansatz circuit.
"""
